// What the system says of an open file on Windows: the path it resolved and the file's
// identity. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/file.h"

namespace vesk {

// A path the user gave, as the file functions take it: one whose full form is MAX_PATH or
// longer goes in the \\?\ form of that full form (made by the system's own rules, which the
// \\?\ form would not apply), every other one as given. (The extractor's paths, which it
// builds itself and which must reach the system unaltered, always go in the \\?\ form.)
std::wstring SystemPath(const std::string& path);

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

// Which IDs an identity may be made of. The 128-bit file ID (FileIdInfo) is unique on every
// volume; the 64-bit index of GetFileInformationByHandle is not (on ReFS), but it is all
// that systems before Windows 8 give.
enum class IdentityFrom {
  kFileIdOrIndex,  // the 128-bit ID, else the 64-bit index
  kFileIdOnly,     // the 128-bit ID or nothing
};

// A file's identity: its volume's serial number and its file ID, as from allows. False
// when none can be had, with GetLastError() saying why.
inline bool IdentityOf(HANDLE h, FileIdentity* out, IdentityFrom from = IdentityFrom::kFileIdOrIndex) {
  *out = FileIdentity{};
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof out->id);
    out->volume = info.VolumeSerialNumber;
    std::memcpy(out->id, info.FileId.Identifier, sizeof out->id);
    return true;
  }
  if (from == IdentityFrom::kFileIdOnly) return false;
  BY_HANDLE_FILE_INFORMATION old;
  if (!GetFileInformationByHandle(h, &old)) return false;
  out->volume = old.dwVolumeSerialNumber;
  const uint64_t index = (uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow;
  std::memcpy(out->id, &index, sizeof index);
  return true;
}

// Whether the file's volume keeps file IDs for good: not FAT, FAT32 or exFAT, whose IDs
// "can change over time". True when the volume cannot be asked.
inline bool StableFileIds(HANDLE h) {
  wchar_t fs[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) return true;
  const std::wstring name(fs);
  return name != L"FAT" && name != L"FAT32" && name != L"exFAT";
}

}  // namespace vesk
