// The Windows file layer's seams, for its own tests: every open of a file by path or by
// handle goes through one object, so a test can see the flags each open asks for (how a
// reparse point at the last component is treated, which wine does not show) while the
// calls still reach the system. Windows only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "vesk-updater/zip/fs.h"

namespace zip {

class WinOpens {
 public:
  virtual ~WinOpens() = default;
  // CreateFileW without security attributes or template.
  virtual HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  // ReOpenFile.
  virtual HANDLE Reopen(HANDLE h, DWORD access, DWORD share, DWORD flags) { return ReOpenFile(h, access, share, flags); }
  // NtCreateFile of one name relative to the directory handle root (RootDirectory), names
  // compared case-blind, disposition FILE_OPEN; *out gets the handle. The NTSTATUS it gives.
  virtual LONG OpenRelative(HANDLE root, const std::wstring& name, DWORD access, DWORD share, DWORD options,
                            HANDLE* out);
};

// The native layer, opening through opens.
std::shared_ptr<FileSystem> WindowsFileSystem(std::shared_ptr<WinOpens> opens);
// The handle a package reader of the Windows layer reads through; nullptr for any other
// reader.
HANDLE PackageHandle(const ReaderAt& reader);
// RemoveLeftoversIn, opening through opens.
void RemoveLeftoversIn(const std::string& dir, const std::string& program, WinOpens& opens);
// Windows' comparison of file names: ordinal, case-blind (CompareStringOrdinal).
bool SameWindowsName(std::string_view a, std::string_view b);

}  // namespace zip
