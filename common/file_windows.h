// What the system says of an open file on Windows: the path it resolved and the file's
// identity. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/file.h"

namespace vesk {

// The path of an open file or directory as the system resolved it (links followed, the
// drive letter's form, in the \\?\ form); empty when the system cannot tell, with
// GetLastError() saying why.
inline std::wstring FinalPathOf(HANDLE h) {
  constexpr DWORD kForm = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), kForm);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), kForm);
  }
  if (n == 0 || n >= buf.size()) return std::wstring();
  buf.resize(n);
  return buf;
}

// A file's identity: its volume's serial number and its 128-bit file ID (FileIdInfo), the
// ID that is unique on every volume (the 64-bit index GetFileInformationByHandle gives is
// not, on ReFS). Where the system does not offer FileIdInfo (before Windows 8), that
// index stands in. False when neither can be had.
struct FileIdentity {
  uint64_t volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileIdentity&) const = default;
};

inline bool IdentityOf(HANDLE h, FileIdentity* out) {
  *out = FileIdentity{};
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof out->id);
    out->volume = info.VolumeSerialNumber;
    std::memcpy(out->id, info.FileId.Identifier, sizeof out->id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (!GetFileInformationByHandle(h, &old)) return false;
  out->volume = old.dwVolumeSerialNumber;
  const uint64_t index = (uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow;
  std::memcpy(out->id, &index, sizeof index);
  return true;
}

}  // namespace vesk
