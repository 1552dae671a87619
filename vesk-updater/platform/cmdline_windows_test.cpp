// The quoting checked against the system's own parser: every vector must come back
// from CommandLineToArgvW exactly as it went in.
#include <windows.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "vesk-updater/platform/cmdline.h"

namespace platform {
namespace {

using Strings = std::vector<std::string>;

Strings SystemSplit(const std::string& commandLine) {
  const std::u16string w = vesk::Utf8ToUtf16(commandLine);
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(w.c_str()), &n);
  Strings out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(vesk::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  LocalFree(argv);
  return out;
}

void ExpectRoundTrip(const Strings& argv) {
  const std::string line = CommandLine(argv);
  EXPECT_EQ(SystemSplit(line), argv) << "command line: " << line;
}

TEST(CommandLineWindows, ToolTableRoundTrips) {
  ExpectRoundTrip({"taskkill", "/F", "/IM", "Morvel Backup Client.exe"});
  ExpectRoundTrip({"taskkill", "/F", "/IM", ""});
  ExpectRoundTrip({"vesk-nssm.exe", "Stop", "vesk-core"});
  ExpectRoundTrip({"vesk-nssm.exe", "start", ""});
}

TEST(CommandLineWindows, TrickyArgumentsRoundTrip) {
  const Strings tricky = {
      "",        " ",       "  ",         "\t",          "a b",       "a\tb",        "\"",        "\"\"",
      "a\"b",    "a\"\"b",  "\\",         "\\\\",        "a\\",       "a\\\\",       "a b\\",     "a b\\\\",
      "\\\"",    "a\\\"b",  "a\\\\\"b",   "\"a b\"",     "C:\\Program Files\\",   "\\\\server\\share\\",
      "x\" y",   " lead",   "trail ",     "Ünïcødé ✓",  "日本 語",   "a\\b\\c",     "\"\\\"\\\\\"",
  };
  for (const std::string& a : tricky) ExpectRoundTrip({"prog", a});
  ExpectRoundTrip({"prog"});
  Strings all = {"C:\\Program Files\\prog.exe"};
  all.insert(all.end(), tricky.begin(), tricky.end());
  ExpectRoundTrip(all);
}

TEST(CommandLineWindows, GeneratedVectorsRoundTrip) {
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "é", "/"};
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    Strings argv = {"prog"};
    const int args = static_cast<int>(rng() % 4) + 1;
    for (int i = 0; i < args; ++i) {
      std::string a;
      const int len = static_cast<int>(rng() % 9);
      for (int k = 0; k < len; ++k) a += alphabet[rng() % std::size(alphabet)];
      argv.push_back(a);
    }
    ExpectRoundTrip(argv);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace platform
