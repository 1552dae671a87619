#include <sys/stat.h>

#include <cerrno>

#include "common/error.h"
#include "common/file.h"

namespace vesk {

PathState QueryPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return IsNotExist(errno) ? PathState::kNotExist : PathState::kOther;
}

}  // namespace vesk
