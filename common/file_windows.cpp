#include <windows.h>

#include "common/error.h"
#include "common/file_windows.h"
#include "common/path.h"
#include "common/wide.h"

namespace vesk {

std::wstring SystemPath(const std::string& path) {
  const std::wstring w = Wide(path);
  const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0 && w.size() >= MAX_PATH && path::IsAbs(path, path::Style::kWindows)) {
    // Where the system does not make the full form of a long path, an absolute one is
    // cleaned by the same rules, lexically.
    return Wide(path::ExtendedForm(path::Clean(path, path::Style::kWindows)));
  }
  if (need < MAX_PATH) return w;  // also when the call fails: the file call reports it
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return w;
  full.resize(n);
  return Wide(path::ExtendedForm(Narrow(full)));
}

PathState QueryPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return PathState::kExists;
  return IsNotExist(static_cast<int>(GetLastError())) ? PathState::kNotExist : PathState::kOther;
}

}  // namespace vesk
