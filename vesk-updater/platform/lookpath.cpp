#include "vesk-updater/platform/lookpath.h"

#include "common/text.h"

namespace platform {
namespace {

bool IsNameSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

std::string JoinDir(const std::string& dir, const std::string& name, char sep) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == sep || last == '/') return dir + name;
  return dir + sep + name;
}

// The candidates for one place, in the order they are tried.
std::optional<std::string> FindIn(const std::string& base, const std::vector<std::string>& exts,
                                  const SearchSystem& sys) {
  if (HasExtension(base) && sys.isFile(base)) return base;
  for (const std::string& ext : exts) {
    std::string candidate = base + ext;
    if (sys.isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> PathExtensions(const std::optional<std::string>& pathext) {
  if (!pathext || pathext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> out;
  const std::string lower = vesk::AsciiLower(*pathext);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find(';', start);
    if (end == std::string::npos) end = lower.size();
    std::string entry = lower.substr(start, end - start);
    if (!entry.empty()) {
      if (entry.front() != '.') entry.insert(entry.begin(), '.');
      out.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> SplitPathList(std::string_view list, char separator) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  auto flush = [&] {
    if (!entry.empty()) out.push_back(entry);
    entry.clear();
  };
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      flush();
    } else {
      entry += c;
    }
  }
  flush();
  return out;
}

bool HasExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return true;
    if (IsNameSeparator(c)) return false;
  }
  return false;
}

std::string NotFoundText(const std::string& name) {
  return "exec: " + vesk::Quote(name) + ": executable file not found in %PATH%";
}

vesk::Result<std::string> LookPath(const std::string& name, const SearchSystem& sys) {
  const std::vector<std::string> exts = PathExtensions(sys.pathext);
  bool isPath = false;
  for (char c : name) isPath = isPath || IsNameSeparator(c);
  if (isPath) {
    if (auto found = FindIn(name, exts, sys)) return *found;
    return vesk::Fail(NotFoundText(name));
  }
  if (!name.empty()) {
    if (auto found = FindIn(JoinDir(sys.workDir, name, sys.dirSeparator), exts, sys)) return *found;
    if (sys.path) {
      for (const std::string& dir : SplitPathList(*sys.path, sys.listSeparator)) {
        if (auto found = FindIn(JoinDir(dir, name, sys.dirSeparator), exts, sys)) return *found;
      }
    }
  }
  return vesk::Fail(NotFoundText(name));
}

}  // namespace platform
