#include <windows.h>

#include "common/write.h"

namespace vesk {

bool WriteAll(NativeFile file, const void* data, size_t size) {
  static_assert(sizeof(NativeFile) == sizeof(HANDLE));
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    constexpr DWORD kPiece = DWORD{1} << 30;
    const DWORD want = size > kPiece ? kPiece : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(static_cast<HANDLE>(file), p, want, &done, nullptr)) return false;
    if (done == 0) {  // success with nothing written: say so rather than leave a stale code
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    p += done;
    size -= done;
  }
  return true;
}

}  // namespace vesk
