#include "vesk-updater/platform/cmdline.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QuoteArgument, Table) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/F", "/F"},
      {"vesk-core", "vesk-core"},
      {"", R"("")"},
      {"Morvel Backup Client.exe", R"("Morvel Backup Client.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(")", R"("\"")"},
      {R"(a\b)", R"(a\b)"},                        // backslashes alone are literal
      {R"(a\\b\)", R"(a\\b\)"},                    // even at the end when not quoted
      {R"(a b\)", R"("a b\\")"},                   // trailing backslash doubled inside quotes
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},                  // backslash before a quote doubled, quote escaped
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(\ \)", R"("\ \\")"},                     // inner backslash not before a quote stays single
      {"a\nb", "a\nb"},                            // the system splits at blanks and tabs only
      {"Ünï ✓", "\"Ünï ✓\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArgument(c.arg), c.want) << c.arg;
}

TEST(QuoteProgramName, OnlyBlanksAndTabs) {
  EXPECT_EQ(QuoteProgramName("taskkill"), "taskkill");
  EXPECT_EQ(QuoteProgramName("vesk-nssm.exe"), "vesk-nssm.exe");
  EXPECT_EQ(QuoteProgramName(R"(C:\Program Files\x.exe)"), R"("C:\Program Files\x.exe")");
  // No escapes in the program name: a trailing backslash stays as it is.
  EXPECT_EQ(QuoteProgramName(R"(C:\a b\)"), R"("C:\a b\")");
  EXPECT_EQ(QuoteProgramName(""), R"("")");
}

TEST(CommandLine, ToolTable) {
  EXPECT_EQ(CommandLine({"taskkill", "/F", "/IM", "Morvel Backup Client.exe"}),
            R"(taskkill /F /IM "Morvel Backup Client.exe")");
  EXPECT_EQ(CommandLine({"vesk-nssm.exe", "Stop", "vesk-core"}), "vesk-nssm.exe Stop vesk-core");
  EXPECT_EQ(CommandLine({"vesk-nssm.exe", "start", ""}), R"(vesk-nssm.exe start "")");
  EXPECT_EQ(CommandLine({"taskkill", "/F", "/IM", ""}), R"(taskkill /F /IM "")");
}

}  // namespace
}  // namespace platform
