// The Windows file layer's seams, for its own tests: every open of a file by path or by
// handle, and every change made through such a handle while removing, goes through one
// object, so a test can see the flags and structures each call is given (how a reparse
// point at the last component is treated, how a file is deleted: things wine does not
// show) while the calls still reach the system. Windows only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "vesk-updater/zip/fs.h"

namespace zip {

// Why CreateFileW's contract forbids asking for this, or nullptr where it allows it: a
// disposition that is none of the five; TRUNCATE_EXISTING without GENERIC_WRITE;
// FILE_FLAG_OPEN_REPARSE_POINT with CREATE_ALWAYS ("cannot be used" together);
// FILE_ATTRIBUTE_NORMAL with another attribute (it is "valid only if used alone").
const char* ForbiddenOpen(DWORD access, DWORD disposition, DWORD flags);
// The same for ReOpenFile, which takes flags only: any FILE_ATTRIBUTE_* value.
const char* ForbiddenReopen(DWORD flags);

// The low 16 bits of CreateFileW's flags-and-attributes are file attributes.
inline constexpr DWORD kFileAttributeBits = 0xFFFF;

class WinOpens {
 public:
  virtual ~WinOpens() = default;
  // CreateFileW without security attributes or template. A combination its contract
  // forbids is not passed on: it fails with ERROR_INVALID_PARAMETER.
  virtual HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (ForbiddenOpen(access, disposition, flags)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  // ReOpenFile, refusing attributes in the same way.
  virtual HANDLE Reopen(HANDLE h, DWORD access, DWORD share, DWORD flags) {
    if (ForbiddenReopen(flags)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return ReOpenFile(h, access, share, flags);
  }
  // SetFileInformationByHandle, for the removal's disposition, rename and attributes.
  virtual BOOL SetInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size) {
    return SetFileInformationByHandle(h, what, info, size);
  }
  // NtCreateFile of one name relative to the directory handle root (RootDirectory), names
  // compared case-blind, disposition FILE_OPEN; *out gets the handle. The NTSTATUS it gives.
  virtual LONG OpenRelative(HANDLE root, const std::wstring& name, DWORD access, DWORD share, DWORD options,
                            HANDLE* out);
};

// FileDispositionInfoEx, by its number (the headers name it only for a _WIN32_WINNT above
// this build's), and the flags of its FILE_DISPOSITION_INFO_EX.
inline constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
inline constexpr DWORD kDispositionDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
inline constexpr DWORD kDispositionPosix = 0x2;            // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
inline constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE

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
