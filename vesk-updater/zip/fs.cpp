// The parts of the file layer that decide without asking the system: leftover names and
// the FILETIME of an entry's time. Shared by both layers and tested on every system.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "vesk-updater/zip/fs.h"

namespace zip {

namespace {

// Takes a decimal number off the end of s as std::to_string writes one: 1 to 20 digits,
// no leading zero but in "0". False, s unchanged, when the end is no such number.
bool TakeNumber(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && (*s)[s->size() - 1 - n] >= '0' && (*s)[s->size() - 1 - n] <= '9') ++n;
  if (n == 0 || n > 20) return false;
  const std::string_view digits = s->substr(s->size() - n);
  if (digits.size() > 1 && digits[0] == '0') return false;
  s->remove_suffix(n);
  return true;
}

}  // namespace

void UpByLetters(std::string* path, vesk::path::Style style) {
  const char sep = vesk::path::Sep(style);
  const size_t rootLen = vesk::path::VolumeLen(*path, style) + 1;
  const size_t cut = path->find_last_of(sep);
  path->resize(std::max(cut == std::string::npos ? 0 : cut, rootLen - 1));
  if (path->size() < rootLen) *path += sep;
}

namespace {

// The walk of FileSystem::Walk's default: the path calls themselves, on the whole path.
class PathWalk : public DirWalk {
 public:
  PathWalk(FileSystem& fs, std::string path) : fs_(fs) { path_ = std::move(path); }
  vesk::Result<FileKind> Step(std::string_view name) override {
    std::string next = path_;
    if (next.back() != sep_) next += sep_;
    next.append(name);
    auto kind = fs_.Lstat(next);
    if (kind && *kind != FileKind::kNone) path_ = std::move(next);
    return kind;
  }
  vesk::Status Resolve() override {
    auto real = fs_.RealPath(path_);
    if (!real) return vesk::Fail(real.error());
    path_ = std::move(*real);
    return {};
  }
  void Up() override { UpByLetters(&path_, fs_.Style()); }

 private:
  FileSystem& fs_;
  const char sep_ = vesk::path::Sep(fs_.Style());
};

}  // namespace

vesk::Result<std::unique_ptr<DirWalk>> FileSystem::Walk(const std::string& dir, bool resolve) {
  if (!resolve) return std::unique_ptr<DirWalk>(new PathWalk(*this, dir));
  auto real = RealPath(dir);
  if (!real) return vesk::Fail(real.error());
  return std::unique_ptr<DirWalk>(new PathWalk(*this, std::move(*real)));
}

bool IsLeftoverName(std::string_view name, std::string_view program, SameName same) {
  // "." program ".old-" pid "-" n, read from the end: the numbers hold no "-" or ".", so
  // what stays before ".old-" is the program's name, whatever it holds itself.
  if (!TakeNumber(&name) || !name.ends_with('-')) return false;
  name.remove_suffix(1);
  if (!TakeNumber(&name)) return false;
  constexpr std::string_view kOld = ".old-";
  if (!name.ends_with(kOld) || !name.starts_with('.')) return false;
  name.remove_suffix(kOld.size());
  name.remove_prefix(1);
  return !program.empty() && same(name, program);
}

uint64_t FileTimeTicks(Instant t) {
  constexpr int64_t k1601 = 11644473600;  // seconds from 1601 to 1970
  constexpr int64_t kTicks = 10000000;    // per second
  constexpr uint64_t kLast = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (t.sec < -k1601) return 1;
  if (t.sec > static_cast<int64_t>(kLast / kTicks) - k1601) return kLast;
  const uint64_t ticks = static_cast<uint64_t>(t.sec + k1601) * kTicks + t.nsec / 100;
  if (ticks > kLast) return kLast;
  return ticks == 0 ? 1 : ticks;
}

}  // namespace zip
