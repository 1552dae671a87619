// Stands in for "taskkill" and "vesk-nssm.exe" in tests and the demo, copied under those
// names. It appends one record of its invocation to the file named by VESK_STANDIN_RECORD:
// the path of its own file, then each argument as received (argv[0] included), each
// followed by a NUL byte, and a newline at the end. It writes a marker to its standard
// output and error, VESK_STANDIN_FLOOD more bytes to its output when set, and exits with
// status 1 when its first argument equals VESK_STANDIN_FAIL_ON, else with
// VESK_STANDIN_EXIT_TASKKILL or VESK_STANDIN_EXIT_NSSM (decimal, unsigned 32-bit) by its
// own name; 0 when unset.
#ifdef _WIN32
#include <windows.h>

#include "common/wide.h"
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/process.h"
#include "common/stdio.h"

namespace {

std::string SelfPath() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return vesk::Narrow(std::wstring_view(self, len));
#else
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self);
  return len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string();
#endif
}

FILE* OpenAppend(const std::string& path) {
#ifdef _WIN32
  return _wfopen(vesk::Wide(path).c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

std::string Env(const char* name) { return vesk::GetEnv(name).value_or(""); }

}  // namespace

int vesk::ProgramMain(std::vector<std::string>& args) {
  const std::string self = SelfPath();
  const std::string selfName = self.substr(self.find_last_of("\\/") + 1);

  if (const std::string record = Env("VESK_STANDIN_RECORD"); !record.empty()) {
    std::string line = self + '\0';
    for (const auto& a : args) line += a + '\0';
    line += '\n';
    if (FILE* f = OpenAppend(record)) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

  vesk::WriteStdout("STANDIN-OUTPUT\n");
  vesk::WriteStderr("STANDIN-STDERR\n");
  if (const std::string flood = Env("VESK_STANDIN_FLOOD"); !flood.empty()) {
    const std::string block(65536, 'x');
    for (unsigned long long left = std::strtoull(flood.c_str(), nullptr, 10); left > 0;) {
      const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      vesk::WriteStdout(std::string_view(block).substr(0, n));
      left -= n;
    }
  }

  if (const std::string failOn = Env("VESK_STANDIN_FAIL_ON"); !failOn.empty() && args.size() > 1 && args[1] == failOn)
    return 1;
  std::string lower = selfName;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string status = Env(lower.rfind("taskkill", 0) == 0 ? "VESK_STANDIN_EXIT_TASKKILL" : "VESK_STANDIN_EXIT_NSSM");
  return status.empty() ? 0 : static_cast<int>(std::strtoul(status.c_str(), nullptr, 10));
}
