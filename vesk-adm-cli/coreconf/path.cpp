#include "vesk-adm-cli/coreconf/path.h"

#include <vector>

namespace coreconf {
namespace {

bool IsSep(PathStyle style, char c) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }

// The length of a Windows volume prefix: "C:" or "\\host\share" (either separator).
size_t VolumeLength(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    // \\host\share: the host, one separator, the share.
    size_t i = 3;
    while (i < p.size() && !sep(p[i])) ++i;
    if (i >= p.size() - 1) return 0;
    size_t j = i + 1;
    if (sep(p[j])) return 0;
    while (j < p.size() && !sep(p[j])) ++j;
    return j;
  }
  return 0;
}

}  // namespace

std::string CleanPath(PathStyle style, std::string_view path) {
  const char out_sep = style == PathStyle::kWindows ? '\\' : '/';
  size_t vol = style == PathStyle::kWindows ? VolumeLength(path) : 0;
  std::string volume(path.substr(0, vol));
  if (style == PathStyle::kWindows)
    for (char& c : volume)
      if (c == '/') c = '\\';
  std::string_view rest = path.substr(vol);
  const bool rooted = !rest.empty() && IsSep(style, rest[0]);

  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements kept at the start of a relative path
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && IsSep(style, rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(style, rest[j])) ++j;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }

  std::string out = volume;
  if (rooted) out += out_sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += out_sep;
    out += parts[k];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

std::string JoinPath(PathStyle style, std::initializer_list<std::string_view> elements) {
  const char sep = style == PathStyle::kWindows ? '\\' : '/';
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
  std::string out = CleanPath(style, join(0));
  // Joining must not turn a rooted path into a network one ("\\" and "x" is not \\x\...):
  // a \\host\share prefix counts only when the first element has it.
  if (style == PathStyle::kWindows && VolumeLength(out) > 2 && VolumeLength(parts[0]) <= 2) {
    const std::string head = CleanPath(style, parts[0]);
    const std::string tail = CleanPath(style, join(1));
    return head.back() == sep ? head + tail : head + sep + tail;
  }
  return out;
}

}  // namespace coreconf
