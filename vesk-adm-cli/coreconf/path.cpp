#include "vesk-adm-cli/coreconf/path.h"

#include <vector>

#include "common/text.h"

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

size_t FileNameStart(std::string_view target, PathStyle style) {
  size_t base = target.size();
  while (base > 0 && !vesk::path::IsSep(target[base - 1], style)) --base;
  if (base == 0 && vesk::path::VolumeLen(target, style) == 2) base = 2;
  return base;
}

std::string BesidePath(std::string_view target, std::string_view suffix, PathStyle style) {
  const size_t base = FileNameStart(target, style);
  std::string out(target.substr(0, base));
  out += '.';
  out.append(target.substr(base));
  out.append(suffix);
  return out;
}

std::string ReachablePath(std::string_view final_path, const Redirection& redirection) {
  const PathStyle w = PathStyle::kWindows;
  const std::string p = vesk::path::OrdinaryForm(final_path);
  if (redirection.system.empty()) return p;
  const std::string system = vesk::path::Clean(redirection.system, w);
  const bool inside = p.size() >= system.size() && vesk::AsciiLower(p.substr(0, system.size())) == vesk::AsciiLower(system) &&
                      (p.size() == system.size() || vesk::path::IsSep(p[system.size()], w));
  if (!inside) return p;
  return vesk::path::Clean(redirection.native, w) + p.substr(system.size());
}

}  // namespace coreconf
