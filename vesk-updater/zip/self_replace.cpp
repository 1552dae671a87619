#include "vesk-updater/zip/self_replace.h"

#include <utility>

namespace zip {

vesk::Status RemoveInWay(FileSystem& fs, const std::string& path) {
  vesk::Status removed = fs.Remove(path);
  if (removed) return removed;
  return MoveAsideIfOwn(fs, path, std::move(removed.error()));
}

vesk::Result<std::unique_ptr<WritableFile>> ReplaceInWay(FileSystem& fs, const std::string& path, uint32_t perm) {
  auto file = fs.Replace(path, perm);
  if (file) return file;
  if (auto st = MoveAsideIfOwn(fs, path, std::move(file.error())); !st) return vesk::Fail(st.error());
  return fs.Create(path, perm);
}

vesk::Status MoveAsideIfOwn(FileSystem& fs, const std::string& path, vesk::Error failed) {
  auto self = fs.IsOwnProgram(path);
  if (!self || !*self) return vesk::Fail(std::move(failed));
  return fs.MoveAside(path);
}

}  // namespace zip
