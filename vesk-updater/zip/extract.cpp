// The extractor: the first pass on the calling thread (directories, links, parent
// directories, containment), regular files on up to N workers with slots, then the final
// pass over directory entries.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

constexpr size_t kBuf = 32 * 1024;
// A link's target text is read whole; no system takes texts near this long.
constexpr size_t kMaxLinkText = 64 * 1024;
// Error code of a worker's stop on cancellation: never reported.
constexpr int kStopped = INT_MIN;

// One decoder per method and the two 32 KiB buffers of one thread.
struct WorkerState {
  std::map<uint16_t, std::unique_ptr<Decoder>> decoders;
  std::vector<uint8_t> in = std::vector<uint8_t>(kBuf);
  std::vector<uint8_t> out = std::vector<uint8_t>(kBuf);
};

struct Job {
  const Entry* entry;
  std::string target;
  uint32_t perm;
};

class ExtractorImpl : public Extractor {
 public:
  ExtractorImpl(std::shared_ptr<FileSystem> fs, std::unique_ptr<ReaderAt> pkg, std::vector<Entry> entries,
                std::string target, int workers)
      : fs_(std::move(fs)),
        style_(fs_->Style()),
        pkg_(std::move(pkg)),
        entries_(std::move(entries)),
        target_(std::move(target)),
        workers_(workers) {}

  ~ExtractorImpl() override { JoinWorkers(); }

  void RegisterDecompressor(uint16_t method, const Decompressor& d) override { methods_[method] = &d; }
  const std::string& TargetDir() const override { return target_; }

  vesk::Status Close() override {
    pkg_.reset();
    return {};
  }

  vesk::Status Extract(const CancelToken& cancel) override {
    if (!pkg_) return vesk::Fail("zip: extractor closed");
    token_ = &cancel;
    free_ = workers_;
    failure_.reset();
    cancel_ = false;
    closing_ = false;
    safeDirs_.clear();
    auto real = fs_->RealPath(target_);
    if (!real) return vesk::Fail(real.error());
    realTarget_ = *real;

    vesk::Status pass = FirstPass();
    JoinWorkers();
    if (failure_) return vesk::Fail(*failure_);
    if (!pass) return pass;
    if (token_->cancelled) return vesk::Fail("zip: extraction cancelled");
    return FinalPass();
  }

 private:
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed) || token_->cancelled.load(); }

  vesk::Error Outside(const std::string& path) const {
    return vesk::Error{path + " cannot be extracted outside of chroot (" + target_ + ")"};
  }

  std::string TargetOf(const Entry& e) const { return pathx::Join(target_, pathx::EntryName(e.name, style_), style_); }

  vesk::Status FirstPass() {
    for (const Entry& e : entries_) {
      const KindBits kb = Classify(e);
      if (kb.kind == Kind::kSkipped) continue;
      const std::string target = TargetOf(e);
      if (!pathx::Contained(target, target_, style_)) return vesk::Fail(Outside(target));
      if (target != target_) {
        const std::string parent = pathx::Dir(target, style_);
        if (!safeDirs_.count(parent)) {
          if (auto st = CheckPhysical(parent, target); !st) return st;
          if (auto st = MakeParents(parent); !st) return st;
          safeDirs_.insert(parent);
        }
      }
      if (Cancelled()) return {};
      switch (kb.kind) {
        case Kind::kDirectory: {
          if (target != target_) {
            if (auto st = CheckPhysical(target); !st) return st;
          }
          WaitIdle(target);
          auto made = fs_->MakeDir(target);
          if (!made && !fs_->Exists(made.error())) return made;
          if (made) safeDirs_.insert(target);  // new, real and checked: no need to look again
          break;
        }
        case Kind::kSymlink:
          if (auto st = MakeLink(e, target); !st) return st;
          break;
        case Kind::kFile:
          Hand(Job{&e, target, kb.perm});
          break;
        case Kind::kSkipped:
          break;
      }
    }
    return {};
  }

  vesk::Status FinalPass() {
    for (const Entry& e : entries_) {
      const KindBits kb = Classify(e);
      if (kb.kind != Kind::kDirectory) continue;
      const std::string target = TargetOf(e);
      if (target != target_) {
        if (auto st = CheckPhysical(target); !st) return st;
      }
      if (auto st = Metadata(e, target, kb); !st) return st;
    }
    return {};
  }

  // Creates the missing directories down to dir, outermost first.
  vesk::Status MakeParents(const std::string& dir) {
    std::vector<std::string> chain;
    for (std::string p = dir; p != target_ && pathx::Contained(p, target_, style_); p = pathx::Dir(p, style_))
      chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (safeDirs_.count(*it)) continue;
      WaitIdle(*it);
      auto made = fs_->MakeDir(*it);
      if (!made) {
        if (!fs_->Exists(made.error())) return made;
        auto kind = fs_->Stat(*it);
        if (!kind || *kind != FileKind::kDirectory) return vesk::Fail(fs_->NotADirectory("mkdir", *it));
      }
    }
    return {};
  }

  // The physical location of path (links resolved, as far as it exists) must lie inside
  // the physical target directory.
  // shown: the path whose physical location an error names (path itself or below it).
  vesk::Status CheckPhysical(const std::string& path, const std::string& shown = {}) {
    const std::string& full = shown.empty() ? path : shown;
    std::string p = path;
    while (true) {
      auto real = fs_->RealPath(p);
      if (real) {
        if (pathx::Contained(*real, realTarget_, style_)) return {};
        std::string rest = full.substr(p.size());
        return vesk::Fail(Outside(rest.empty() ? *real : pathx::Clean(*real + rest, style_)));
      }
      if (!fs_->NotFound(real.error())) return vesk::Fail(real.error());
      if (p == target_ || !pathx::Contained(p, target_, style_)) return vesk::Fail(real.error());
      p = pathx::Dir(p, style_);
    }
  }

  // Where a new link at linkPath with this text would physically lead, walked component
  // by component from the link's real directory.
  vesk::Status CheckPhysicalLink(const std::string& linkPath, const std::string& text) {
    auto dir = fs_->RealPath(pathx::Dir(linkPath, style_));
    if (!dir) return vesk::Fail(dir.error());
    std::string cur = *dir;
    std::string t = pathx::NativeSeps(text, style_);
    size_t start = 0;
    const size_t vol = pathx::VolumeLen(t, style_);
    if (vol > 0) {
      cur = t.substr(0, vol) + pathx::Sep(style_);
      start = vol;
    } else if (!t.empty() && pathx::IsSep(t[0], style_)) {
      cur = cur.substr(0, pathx::VolumeLen(cur, style_)) + pathx::Sep(style_);
    }
    bool missing = false;
    size_t i = start;
    while (i <= t.size()) {
      size_t j = i;
      while (j < t.size() && !pathx::IsSep(t[j], style_)) ++j;
      const std::string comp = t.substr(i, j - i);
      i = j + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        // Below a name that does not exist yet, ".." cannot be judged: what appears there
        // later decides where it leads.
        if (missing) return vesk::Fail(Outside(pathx::LinkTarget(linkPath, text, style_)));
        cur = pathx::Dir(cur, style_);
        continue;
      }
      cur = pathx::Join(cur, comp, style_);
      if (missing) continue;
      auto real = fs_->RealPath(cur);
      if (real) {
        cur = *real;
        continue;
      }
      if (!fs_->NotFound(real.error())) return vesk::Fail(real.error());
      auto kind = fs_->Lstat(cur);
      if (kind && *kind == FileKind::kSymlink) return vesk::Fail(Outside(cur));  // a dangling link
      missing = true;
    }
    if (!pathx::Contained(cur, realTarget_, style_)) return vesk::Fail(Outside(cur));
    return {};
  }

  // ---- workers and slots ----

  void Hand(Job job) {
    std::unique_lock<std::mutex> lk(mu_);
    // Two entries with one name: the later one waits for the earlier, so it wins.
    cv_.wait(lk, [&] { return free_ > 0 && !inFlight_.count(job.target); });
    --free_;
    inFlight_.insert(job.target);
    queue_.push_back(std::move(job));
    // One more thread when more jobs wait than threads are idle, up to N.
    if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < workers_) {
      threads_.emplace_back([this] { WorkerLoop(); });
    }
    lk.unlock();
    cv_.notify_all();
  }

  // Waits until no worker has this path in work.
  void WaitIdle(const std::string& path) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !inFlight_.count(path); });
  }

  // Waits until no worker holds a slot.
  void Drain() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ == workers_; });
  }

  void JoinWorkers() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void WorkerLoop() {
    WorkerState w;
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        ++idle_;
        cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
        --idle_;
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      vesk::Status st = WriteFile(job, w);
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!st && st.error().code != kStopped && !failure_) {
          failure_ = st.error();
          cancel_ = true;
        }
        inFlight_.erase(job.target);
        ++free_;
      }
      cv_.notify_all();
    }
  }

  // ---- entry data ----

  // Where the entry's data begins, and its decoder (null for Store).
  vesk::Result<uint64_t> DataStart(const Entry& e) {
    if (auto fits = CheckHeaderOffset(e, pkg_->Size()); !fits) return vesk::Fail(fits.error());
    uint8_t h[30];
    auto got = pkg_->ReadAt(e.headerOffset, h, sizeof h);
    if (!got) return vesk::Fail(got.error());
    if (*got != sizeof h || Get32(h) != 0x04034b50) return vesk::Fail(kNotValid);
    return DataOffset(e, pkg_->Size(), Get16(h + 26), Get16(h + 28));
  }

  vesk::Result<Decoder*> DecoderFor(const Entry& e, WorkerState& w) {
    if (e.method == 0) return nullptr;
    auto m = methods_.find(e.method);
    if (m == methods_.end()) return vesk::Fail(kUnsupported);
    auto& d = w.decoders[e.method];
    if (!d) d = m->second->NewDecoder();
    d->Reset();
    return d.get();
  }

  // Streams the entry's data through its decoder into sink in 32 KiB pieces and makes
  // the data checks. With cancellable, the flag is looked at before each piece.
  template <class Sink>
  vesk::Status Copy(const Entry& e, WorkerState& w, bool cancellable, Sink&& sink) {
    auto start = DataStart(e);
    if (!start) return vesk::Fail(start.error());
    auto dec = DecoderFor(e, w);
    if (!dec) return vesk::Fail(dec.error());
    Decoder* d = *dec;
    uint8_t* in = w.in.data();
    uint8_t* out = w.out.data();
    uint64_t pos = *start, remaining = e.compressedSize, total = 0;
    bool inputDone = false;
    size_t inAt = 0, inLen = 0, fill = 0;
    uLong crc = crc32(0, nullptr, 0);

    auto refill = [&]() -> vesk::Status {
      inAt = inLen = 0;
      if (remaining == 0) {
        inputDone = true;
        return {};
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBuf));
      auto got = pkg_->ReadAt(pos, in, want);
      if (!got) return vesk::Fail(got.error());
      inLen = *got;
      pos += *got;
      remaining -= *got;
      if (*got < want || remaining == 0) inputDone = true;
      return {};
    };
    auto flush = [&]() -> vesk::Status {
      if (cancellable && Cancelled()) return vesk::Fail(vesk::Error{"stopped", kStopped});
      if (auto st = sink(out, fill); !st) return st;
      fill = 0;
      return {};
    };
    auto account = [&](size_t n) -> vesk::Status {
      crc = crc32(crc, out + fill, static_cast<uInt>(n));
      total += n;
      fill += n;
      // More bytes than recorded: stop at once (a small archive must not fill the disk).
      if (total > e.uncompressedSize) return vesk::Fail(kUnexpectedEof);
      return {};
    };

    while (true) {
      if (inAt == inLen && !inputDone) {
        if (auto st = refill(); !st) return st;
      }
      if (!d) {
        if (inAt == inLen) {
          if (inputDone) break;
          continue;
        }
        const size_t take = std::min(inLen - inAt, kBuf - fill);
        std::memcpy(out + fill, in + inAt, take);
        inAt += take;
        if (auto st = account(take); !st) return st;
      } else {
        auto step = d->Decode(in + inAt, inLen - inAt, out + fill, kBuf - fill, inputDone);
        if (!step) return vesk::Fail(step.error());
        inAt += step->consumed;
        if (auto st = account(step->produced); !st) return st;
        if (step->end) {
          if (fill == kBuf) {
            if (auto st = flush(); !st) return st;
          }
          break;
        }
      }
      if (fill == kBuf) {
        if (auto st = flush(); !st) return st;
      }
    }

    if (total != e.uncompressedSize) return vesk::Fail(kUnexpectedEof);
    if (e.HasDataDescriptor()) {
      uint8_t dd[16];
      auto got = pkg_->ReadAt(*start + e.compressedSize, dd, sizeof dd);
      if (!got) return vesk::Fail(got.error());
      if (*got != sizeof dd) return vesk::Fail(kUnexpectedEof);
      const uint32_t recorded = Get32(dd) == 0x08074b50 ? Get32(dd + 4) : Get32(dd);
      if (recorded != e.crc32 || crc != e.crc32) return vesk::Fail(kChecksum);
    } else if (e.crc32 != 0 && crc != e.crc32) {
      return vesk::Fail(kChecksum);
    }
    if (fill > 0) return flush();
    return {};
  }

  // A regular file, on a worker.
  vesk::Status WriteFile(const Job& job, WorkerState& w) {
    if (auto st = fs_->Remove(job.target); !st) return st;
    auto start = DataStart(*job.entry);
    if (!start) return vesk::Fail(start.error());
    if (job.entry->method != 0 && !methods_.count(job.entry->method)) return vesk::Fail(kUnsupported);
    auto file = fs_->Create(job.target, ReadOnly(job.perm));
    if (!file) return vesk::Fail(file.error());
    vesk::Status copied =
        Copy(*job.entry, w, true, [&](const uint8_t* p, size_t n) { return (*file)->Write(p, n); });
    vesk::Status closed = (*file)->Close();
    if (!copied) return copied;
    if (!closed) return closed;
    return Metadata(*job.entry, job.target, Classify(*job.entry));
  }

  // A symbolic link, on the calling thread, once no worker is writing.
  vesk::Status MakeLink(const Entry& e, const std::string& target) {
    // Links change where paths lead; workers judged their paths before, so none may be
    // running while one appears.
    Drain();
    if (Cancelled()) return {};
    if (auto st = fs_->Remove(target); !st) return st;
    std::string text;
    vesk::Status read = Copy(e, mainState_, false, [&](const uint8_t* p, size_t n) -> vesk::Status {
      if (text.size() + n > kMaxLinkText) return vesk::Fail("symlink " + target + ": link target text too long");
      text.append(reinterpret_cast<const char*>(p), n);
      return {};
    });
    if (!read) return read;
    const std::string resolved = pathx::LinkTarget(target, text, style_);
    if (!pathx::Contained(resolved, target_, style_)) return vesk::Fail(Outside(resolved));
    if (auto st = CheckPhysicalLink(target, text); !st) return st;
    safeDirs_.clear();
    if (auto st = fs_->Symlink(text, target); !st) return st;
    return Metadata(e, target, Classify(e));
  }

  vesk::Status Metadata(const Entry& e, const std::string& path, KindBits kb) {
    if (auto st = CheckExtraArea(e.extra); !st) return st;
    if (kb.kind != Kind::kSymlink) {
      if (auto st = fs_->SetTimes(path, ModTime(e)); !st) return st;
      if (auto st = fs_->SetMode(path, kb.perm); !st) return st;
    }
    return CheckOwnership(e.extra);
  }

  std::shared_ptr<FileSystem> fs_;
  pathx::Style style_;
  std::unique_ptr<ReaderAt> pkg_;
  std::vector<Entry> entries_;
  std::string target_;
  std::string realTarget_;
  int workers_;
  std::map<uint16_t, const Decompressor*> methods_;
  const CancelToken* token_ = nullptr;
  WorkerState mainState_;
  // Directories known to exist and to lie physically inside; forgotten when a link appears.
  std::unordered_set<std::string> safeDirs_;

  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = 0;
  int idle_ = 0;
  bool closing_ = false;
  std::deque<Job> queue_;
  std::unordered_set<std::string> inFlight_;
  std::vector<std::thread> threads_;
  std::optional<vesk::Error> failure_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

vesk::Result<std::unique_ptr<Extractor>> Extractor::Open(const std::string& archivePath, const std::string& targetDir) {
  return Open(archivePath, targetDir, Options{});
}

vesk::Result<std::unique_ptr<Extractor>> Extractor::Open(const std::string& archivePath, const std::string& targetDir,
                                                         Options options) {
  std::shared_ptr<FileSystem> fs = options.fs ? options.fs : NativeFileSystem();
  auto pkg = fs->OpenPackage(archivePath);
  if (!pkg) return vesk::Fail(pkg.error());
  auto entries = ReadDirectory(**pkg);
  if (!entries) return vesk::Fail(entries.error());
  auto full = fs->FullPath(targetDir);
  if (!full) return vesk::Fail(full.error());
  const int workers = std::max(1, options.workers > 0 ? options.workers : LogicalProcessors());
  return std::unique_ptr<Extractor>(new ExtractorImpl(fs, std::move(*pkg), std::move(*entries),
                                                      pathx::Clean(*full, fs->Style()), workers));
}

}  // namespace zip
