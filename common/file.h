// The file queries both programs share, the same on both systems.
#pragma once

#include <string>

namespace vesk {

// What a status query of a path finds.
enum class PathState {
  kExists,
  kNotExist,  // the path or one of its directories does not exist
  kOther,     // the query failed for another reason
};
PathState QueryPath(const std::string& path);

}  // namespace vesk
