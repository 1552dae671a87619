#include <windows.h>

#include "common/error.h"
#include "common/file.h"
#include "common/wide.h"

namespace vesk {

PathState QueryPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return PathState::kExists;
  return IsNotExist(static_cast<int>(GetLastError())) ? PathState::kNotExist : PathState::kOther;
}

}  // namespace vesk
