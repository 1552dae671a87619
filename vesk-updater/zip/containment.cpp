#include "vesk-updater/zip/containment.h"

#include "common/text.h"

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

std::string FoldCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 1;
    const int cp = vesk::DecodeUtf8(name, i, &len);
    unsigned up = static_cast<unsigned>(cp);
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) up = static_cast<unsigned>(cp - 0x20);
    if (cp == 0xB5) up = 0x39C;
    if (cp == 0xFF) up = 0x178;
    if (cp < 0 || up == static_cast<unsigned>(cp)) {
      out.append(name.substr(i, len));
    } else {
      vesk::AppendUtf8(out, up);
    }
    i += len;
  }
  return out;
}

}  // namespace zip::containment
