#include "vesk-updater/zip/containment.h"

namespace zip::containment {

using vesk::path::Clean;
using vesk::path::Dir;
using vesk::path::IsAbs;
using vesk::path::IsSep;
using vesk::path::Join;
using vesk::path::Sep;
using vesk::path::VolumeLen;

bool Contained(std::string_view path, std::string_view dir, Style s) {
  if (path == dir) return true;
  if (dir.empty() || path.size() <= dir.size() || path.substr(0, dir.size()) != dir) return false;
  return IsSep(dir.back(), s) || IsSep(path[dir.size()], s);
}

std::string EntryName(std::string_view name, Style s) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\\') c = Sep(s);
  return out;
}

std::string NativeSeps(std::string_view text, Style s) { return EntryName(text, s); }

std::string LinkTarget(std::string_view linkPath, std::string_view text, Style s) {
  const std::string t = NativeSeps(text, s);
  const std::string dir = Dir(linkPath, s);
  if (IsAbs(t, s)) return Clean(t, s);
  if (s == Style::kWindows) {
    if (VolumeLen(t, s) > 0) return Clean(t, s);  // "C:x": the drive is kept
    if (!t.empty() && IsSep(t[0], s)) return Clean(dir.substr(0, VolumeLen(dir, s)) + t, s);
  }
  return Join(dir, t, s);
}

}  // namespace zip::containment
