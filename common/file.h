// The file queries both programs share, the same on both systems.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// What a status query of a path finds.
enum class PathState {
  kExists,
  kNotExist,  // the path or one of its directories does not exist
  kOther,     // the query failed for another reason
};
PathState QueryPath(const std::string& path);

// What tells one file from another, compared whole: the device and the inode on POSIX; on
// Windows the volume's serial number and the file's 128-bit ID. Each system computes it in
// one place: IdentityOf in file_posix.h and in file_windows.h.
struct FileIdentity {
  uint64_t volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileIdentity&) const = default;
  // Whether the file system gave an ID at all (a volume without IDs gives all zero).
  bool HasId() const {
    for (unsigned char b : id)
      if (b != 0) return true;
    return false;
  }
};

}  // namespace vesk
