// A Windows stand-in for "taskkill" and "vesk-nssm.exe", copied under those names by the
// tests. It appends one record of its invocation to the file named by
// VESK_STANDIN_RECORD: the path of its own file, then each argument as the C runtime split the
// command line (argv[0] included), each followed by a NUL byte, and a newline at the end.
// It writes a marker to its standard output and error, VESK_STANDIN_FLOOD more bytes to
// its output when set, and exits with VESK_STANDIN_EXIT_TASKKILL or
// VESK_STANDIN_EXIT_NSSM (decimal, unsigned 32-bit) by its own name; 0 when unset.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buf, n);
}

void WriteAll(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n > 65536 ? 65536 : n), &done, nullptr) || done == 0) return;
    p += done;
    n -= done;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring selfPath(self, len);
  const std::wstring selfName = selfPath.substr(selfPath.find_last_of(L"\\/") + 1);

  const std::wstring record = Env(L"VESK_STANDIN_RECORD");
  if (!record.empty()) {
    std::string line = Utf8(selfPath.c_str());
    line += '\0';
    for (int i = 0; i < argc; ++i) {
      line += Utf8(argv[i]);
      line += '\0';
    }
    line += '\n';
    HANDLE f = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      WriteAll(f, line.data(), line.size());
      CloseHandle(f);
    }
  }

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  WriteAll(out, "STANDIN-OUTPUT\n", 15);
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), "STANDIN-STDERR\n", 15);
  const std::wstring flood = Env(L"VESK_STANDIN_FLOOD");
  if (!flood.empty()) {
    std::vector<char> block(65536, 'x');
    for (unsigned long long left = std::wcstoull(flood.c_str(), nullptr, 10); left > 0;) {
      const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      WriteAll(out, block.data(), n);
      left -= n;
    }
  }

  const bool isTaskkill = selfName.size() >= 8 && CompareStringOrdinal(selfName.c_str(), 8, L"taskkill", 8, TRUE) == CSTR_EQUAL;
  const std::wstring status = Env(isTaskkill ? L"VESK_STANDIN_EXIT_TASKKILL" : L"VESK_STANDIN_EXIT_NSSM");
  ExitProcess(status.empty() ? 0u : static_cast<UINT>(std::wcstoul(status.c_str(), nullptr, 10)));
}
