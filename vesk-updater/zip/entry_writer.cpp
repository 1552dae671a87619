#include "vesk-updater/zip/entry_writer.h"

#include "vesk-updater/zip/self_replace.h"

namespace zip {

vesk::Status EntryWriter::WriteFile(const Job& job, EntryReader& r) {
  const Entry& e = *job.entry;
  // The header is read first, in one read with the data; when it cannot be used, the
  // target is still removed first, and a failure to remove it is what counts.
  auto start = r.DataStart(e);
  if (!start || !r.Supports(e.method)) {
    if (auto st = RemoveInWay(fs_, job.target); !st) return st;
    return vesk::Fail(start ? vesk::Error{kUnsupported} : start.error());
  }
  auto file = ReplaceInWay(fs_, job.target, job.perm);
  if (!file) return vesk::Fail(file.error());
  WritableFile& f = **file;
  vesk::Status st = r.Copy(e, *start, true, [&](const uint8_t* p, size_t n) { return f.Write(p, n); });
  // Times and attributes go through the open file, after its last write; then it is
  // closed (its metadata as in Metadata below).
  if (st) st = CheckExtraArea(e.extra);
  if (st) st = f.SetTimes(ModTime(e));
  if (st) st = f.SetMode(job.perm);
  vesk::Status closed = f.Close();
  if (!st) return st;
  if (!closed) return closed;
  return CheckOwnership(e.extra);
}

vesk::Status EntryWriter::Metadata(const Entry& e, const std::string& path, KindBits kb) {
  if (auto st = CheckExtraArea(e.extra); !st) return st;
  if (kb.kind != Kind::kSymlink) {
    if (auto st = fs_.SetTimes(path, ModTime(e)); !st) return st;
    if (auto st = fs_.SetMode(path, kb.perm); !st) return st;
  }
  return CheckOwnership(e.extra);
}

}  // namespace zip
