#include "common/path.h"

#include <vector>

namespace vesk::path {

bool IsSep(char c, Style s) { return c == '/' || (s == Style::kWindows && c == '\\'); }
char Sep(Style s) { return s == Style::kWindows ? '\\' : '/'; }

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

size_t VolumeLen(std::string_view p, Style s) {
  if (s != Style::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  // UNC: two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && IsSep(p[0], s) && IsSep(p[1], s) && !IsSep(p[2], s) && p[2] != '.' && p[2] != '?') {
    size_t i = 3;
    while (i < p.size() && !IsSep(p[i], s)) ++i;
    if (i + 1 < p.size() && !IsSep(p[i + 1], s)) {
      ++i;
      while (i < p.size() && !IsSep(p[i], s)) ++i;
      return i;
    }
  }
  return 0;
}

bool IsAbs(std::string_view p, Style s) {
  if (s == Style::kPosix) return !p.empty() && p[0] == '/';
  const size_t v = VolumeLen(p, s);
  if (v == 0) return false;
  if (v > 2) return true;  // UNC
  return p.size() > 2 && IsSep(p[2], s);
}

namespace {

// Whether Clean would give p unchanged: uniform separators, no empty, "." or ".."
// component, no trailing separator. Paths the extractor builds mostly are.
bool IsClean(std::string_view p, size_t vl, Style s) {
  const char sep = Sep(s);
  if (s == Style::kWindows && p.find('/') != std::string_view::npos) return false;
  const std::string_view rest = p.substr(vl);
  if (rest.empty()) return false;
  size_t i = rest[0] == sep ? 1 : 0;
  if (i == rest.size()) return true;  // a root
  while (true) {
    const size_t j = rest.find(sep, i);
    const std::string_view comp = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Clean's work on a path that is not clean already; vl: its volume's length.
std::string CleanParts(std::string_view in, size_t vl, Style s) {
  const char sep = Sep(s);
  std::string vol(in.substr(0, vl));
  for (char& c : vol)
    if (IsSep(c, s)) c = sep;
  std::string_view rest = in.substr(vl);
  if (rest.empty()) {
    if (vl > 2) return vol;  // a UNC volume on its own
    return vol + ".";
  }
  const bool rooted = IsSep(rest[0], s);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], s)) ++i;
    const size_t b = i;
    while (i < rest.size() && !IsSep(rest[i], s)) ++i;
    std::string_view comp = rest.substr(b, i - b);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(comp);
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = vol;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out.append(parts[k]);
  }
  if (out.size() == vol.size()) out += '.';
  return out;
}

}  // namespace

std::string Clean(std::string_view in, Style s) {
  const size_t vl = VolumeLen(in, s);
  return IsClean(in, vl, s) ? std::string(in) : CleanParts(in, vl, s);
}

std::string Join(std::string_view a, std::string_view b, Style s) {
  std::string j;
  j.reserve(a.size() + 1 + b.size());
  j.append(a);
  j += Sep(s);
  j.append(b);
  const size_t vl = VolumeLen(j, s);
  return IsClean(j, vl, s) ? j : CleanParts(j, vl, s);
}

std::string Dir(std::string_view p, Style s) {
  const size_t vl = VolumeLen(p, s);
  size_t i = p.size();
  while (i > vl && !IsSep(p[i - 1], s)) --i;
  // The separators before the last name go too, unless they are a root's (so that a clean
  // path gives a clean directory, which Clean passes through).
  size_t j = i;
  while (j > vl + 1 && IsSep(p[j - 1], s)) --j;
  std::string d = Clean(p.substr(vl, j - vl), s);
  if (vl == 0) return d;
  return std::string(p.substr(0, vl)) + d;
}

std::string ExtendedForm(std::string_view p) {
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || !IsAbs(p, Style::kWindows)) return std::string(p);
  if (VolumeLen(p, Style::kWindows) > 2) return "\\\\?\\UNC\\" + std::string(p.substr(2));
  return "\\\\?\\" + std::string(p);
}

std::string OrdinaryForm(std::string_view p) {
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(p.substr(8));
  if (p.starts_with("\\\\?\\")) return std::string(p.substr(4));
  return std::string(p);
}

}  // namespace vesk::path
