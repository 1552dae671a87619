// Which failures of a file call mean that another program holds the file for now, so that
// trying again a moment later may succeed (with vesk::BoundedWait, wait.h). Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace vesk {

// Errors that say so whatever the file: opened by another program with sharing that
// excludes this use (sharing violation), a locked range (lock violation), a section
// another process maps (user-mapped file: truncating it), a file whose deletion is
// pending (its name stays until its last handle is closed).
inline bool HeldCode(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_USER_MAPPED_FILE ||
         err == ERROR_DELETE_PENDING;
}

// The same for a failure to open or create the file at path (a path the system takes as
// given, e.g. in the \\?\ form): also "access denied" where a file is there that is not
// read-only and not a directory, or where what is there cannot even be asked for its
// attributes (a file whose deletion is pending answers so); a program's file that a
// process which is ending still maps gives it too. A read-only file, a directory and an
// empty name (the directory's permissions) are denied for good. The calling thread's
// last error is err again afterwards.
inline bool HeldForNow(DWORD err, const std::wstring& path) {
  bool held = HeldCode(err);
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const DWORD why = GetLastError();
      held = why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND;
    } else {
      held = (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    }
  }
  SetLastError(err);
  return held;
}

}  // namespace vesk
