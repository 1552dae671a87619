// What the system says of a file on POSIX systems: its identity. POSIX only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "common/file.h"

namespace vesk {

// The device and the inode of a file's status.
inline FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity f;
  f.volume = static_cast<uint64_t>(st.st_dev);
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);
  std::memcpy(f.id, &inode, sizeof inode);
  return f;
}

}  // namespace vesk
