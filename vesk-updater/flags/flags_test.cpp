#include "vesk-updater/flags/flags.h"

#include <gtest/gtest.h>

namespace vesk::flags {
namespace {

struct Parsed {
  FlagSet::Result result;
  std::string url, mode;
  bool verbose;
  std::vector<std::string> rest;
  std::string err;
};

Parsed ParseWords(const std::vector<std::string>& words) {
  Parsed p{};
  FlagSet fs("prog", [&p](std::string_view s) { p.err += s; });
  auto* url = fs.String("url", "", "u");
  auto* mode = fs.String("mode", "fast", "m");
  auto* verbose = fs.Bool("verbose", false, "v");
  p.result = fs.Parse(words);
  p.url = *url;
  p.mode = *mode;
  p.verbose = *verbose;
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> words;
    std::string url, mode;
    bool verbose;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-url", "a"}, "a", "fast", false, {}},
      {{"--url=a"}, "a", "fast", false, {}},
      {{"-url", "-verbose"}, "-verbose", "fast", false, {}},  // a text flag takes the next word whatever it is
      {{"-url=", "-mode="}, "", "", false, {}},
      {{"-url", "a", "-url", "b"}, "b", "fast", false, {}},    // last one wins
      {{"-url=x=y"}, "x=y", "fast", false, {}},
      {{"-verbose"}, "", "fast", true, {}},
      {{"-verbose=true", "-verbose=F"}, "", "fast", false, {}},
      {{"-verbose", "true"}, "", "fast", true, {"true"}},      // a switch never takes the next word
      {{"word", "-url", "a"}, "", "fast", false, {"word", "-url", "a"}},
      {{"-", "-url", "a"}, "", "fast", false, {"-", "-url", "a"}},
      {{"--", "-url", "a"}, "", "fast", false, {"-url", "a"}},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseWords(c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(p.result, FlagSet::Result::kOk);
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  const std::string usage =
      "Usage of prog:\n"
      "  -mode string\n    \tm (default \"fast\")\n"
      "  -url string\n    \tu\n"
      "  -verbose\n    \tv\n";
  struct Case {
    std::vector<std::string> words;
    FlagSet::Result result;
    std::string message;  // the line before the usage, empty for help
  };
  const Case cases[] = {
      {{"-nope"}, FlagSet::Result::kError, "flag provided but not defined: -nope\n"},
      {{"---url"}, FlagSet::Result::kError, "bad flag syntax: ---url\n"},
      {{"-=x"}, FlagSet::Result::kError, "bad flag syntax: -=x\n"},
      {{"--=x"}, FlagSet::Result::kError, "bad flag syntax: --=x\n"},
      {{"-verbose=yes"}, FlagSet::Result::kError, "invalid boolean value \"yes\" for -verbose: parse error\n"},
      {{"-verbose=\"q\""}, FlagSet::Result::kError, "invalid boolean value \"\\\"q\\\"\" for -verbose: parse error\n"},
      {{"-url"}, FlagSet::Result::kError, "flag needs an argument: -url\n"},
      {{"-h"}, FlagSet::Result::kHelp, ""},
      {{"--help"}, FlagSet::Result::kHelp, ""},
      {{"-help=1"}, FlagSet::Result::kHelp, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseWords(c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.err, c.message + usage);
  }
}

}  // namespace
}  // namespace vesk::flags
