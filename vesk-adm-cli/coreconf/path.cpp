#include "vesk-adm-cli/coreconf/path.h"

#include <vector>

namespace coreconf {

std::string JoinPath(PathStyle style, std::initializer_list<std::string_view> elements) {
  const char sep = vesk::path::Sep(style);
  std::vector<std::string_view> parts;
  for (std::string_view e : elements)
    if (!parts.empty() || !e.empty()) parts.push_back(e);
  if (parts.empty()) return "";
  auto join = [&](size_t from) {
    std::string j;
    for (size_t k = from; k < parts.size(); ++k) {
      if (k > from) j += sep;
      j += parts[k];
    }
    return j;
  };
  std::string out = vesk::path::Clean(join(0), style);
  // Joining must not turn a rooted path into a network one ("\\" and "x" is not \\x\...):
  // a \\host\share prefix counts only when the first element has it.
  if (vesk::path::VolumeLen(out, style) > 2 && vesk::path::VolumeLen(parts[0], style) <= 2) {
    const std::string head = vesk::path::Clean(parts[0], style);
    const std::string tail = vesk::path::Clean(join(1), style);
    return head.back() == sep ? head + tail : head + sep + tail;
  }
  return out;
}

}  // namespace coreconf
