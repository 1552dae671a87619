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
#include <string_view>
#include <unordered_map>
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
    ForgetAll();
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
        if (auto st = Judge(pathx::Dir(target, style_), target, Mode::kMakeParents); !st) return st;
      }
      if (Cancelled()) return {};
      switch (kb.kind) {
        case Kind::kDirectory:
          if (target != target_) {
            if (auto st = Judge(target, target, Mode::kMakeDirectory); !st) return st;
          }
          break;
        case Kind::kSymlink:
          if (auto st = MakeLink(e, target); !st) return st;
          break;
        case Kind::kFile:
          Forget(target);  // the worker replaces what is there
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
        if (auto st = Judge(target, target, Mode::kCheck); !st) return st;
      }
      if (auto st = Metadata(e, target, kb); !st) return st;
    }
    return {};
  }

  // ---- containment on the physical location ----

  enum class Mode {
    kCheck,          // judge what exists; nothing is made
    kMakeParents,    // make what is missing; every component must end up a directory
    kMakeDirectory,  // the same, but the last component is a directory entry: whatever of
                     // that name exists already counts as success
  };

  // Judges the directories on the way from the target directory down to path (path
  // included): each must lie physically inside the target directory. Components judged
  // before are looked up in safe_, not on disk, and only the rest is looked at, one
  // component each: a real directory below a judged one is inside; a link is resolved;
  // a dangling link is judged by its target text. shown: the path (path itself or below
  // it) whose physical location a refusal names.
  vesk::Status Judge(const std::string& path, const std::string& shown, Mode mode) {
    const char sep = pathx::Sep(style_);
    size_t node = 0;
    size_t at = BelowTarget(path);
    while (at < path.size()) {
      const size_t end = std::min(path.find(sep, at), path.size());
      auto it = safe_[node].kids.find(std::string_view(path).substr(at, end - at));
      if (it == safe_[node].kids.end()) break;
      node = it->second;
      at = end + 1;
    }
    bool missing = false;
    while (at < path.size()) {
      const size_t end = std::min(path.find(sep, at), path.size());
      const bool last = end == path.size();
      const std::string prefix = path.substr(0, end);
      const std::string name = path.substr(at, end - at);
      at = end + 1;
      WaitIdle(prefix);
      bool linked = false;
      if (!missing) {
        auto kind = fs_->Lstat(prefix);
        if (!kind) return vesk::Fail(kind.error());
        if (*kind == FileKind::kNone) {
          missing = true;
        } else if (*kind == FileKind::kSymlink) {
          auto dir = JudgeLink(prefix, shown);
          if (!dir) return vesk::Fail(dir.error());
          if (!*dir) return NotADir(prefix, mode, last);
          linked = true;
        } else if (*kind != FileKind::kDirectory) {
          return NotADir(prefix, mode, last);
        }
      }
      if (missing) {
        if (mode == Mode::kCheck) return {};
        auto made = fs_->MakeDir(prefix);
        if (!made) {
          if (!fs_->Exists(made.error())) return made;
          // Made by someone else since: not judged, so not remembered.
          if (mode == Mode::kMakeDirectory && last) return {};
          auto kind = fs_->Stat(prefix);
          if (!kind) return vesk::Fail(kind.error());
          if (*kind != FileKind::kDirectory) return vesk::Fail(fs_->NotADirectory("mkdir", prefix));
          return Judge(path, shown, mode);  // from the top: now it is there to be judged
        }
      }
      if (linked) linked_ = true;
      const size_t kid = safe_.size();
      safe_.emplace_back();
      node = safe_[node].kids.try_emplace(name, kid).first->second;
    }
    return {};
  }

  // Where the first component below the target directory begins in path.
  size_t BelowTarget(const std::string& path) const {
    if (path.size() <= target_.size()) return path.size();
    return target_.size() + (pathx::IsSep(target_.back(), style_) ? 0 : 1);
  }

  // A component that exists but is no directory (or a link that leads to none).
  vesk::Status NotADir(const std::string& path, Mode mode, bool last) const {
    if (mode == Mode::kCheck || (mode == Mode::kMakeDirectory && last)) return {};
    return vesk::Fail(fs_->NotADirectory("mkdir", path));
  }

  // An existing link on the way: refused when it leads outside; else whether it leads to
  // a directory. A dangling one is walked from its target text like a new link.
  vesk::Result<bool> JudgeLink(const std::string& path, const std::string& shown) {
    auto located = [&](const std::string& real) {
      const std::string rest = shown.substr(path.size());
      return rest.empty() ? real : pathx::Clean(real + rest, style_);
    };
    auto real = fs_->RealPath(path);
    if (real) {
      if (!pathx::Contained(*real, realTarget_, style_)) return vesk::Fail(Outside(located(*real)));
      auto kind = fs_->Stat(path);
      if (!kind) return vesk::Fail(kind.error());
      return *kind == FileKind::kDirectory;
    }
    if (!fs_->NotFound(real.error())) return vesk::Fail(real.error());
    auto text = fs_->ReadLink(path);
    if (!text) return vesk::Fail(text.error());
    auto leads = LinkLeads(path, *text);
    if (!leads) return vesk::Fail(leads.error());
    if (!pathx::Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(located(*leads)));
    return false;
  }

  // Remembered directories are forgotten where the run replaces a component: a file
  // entry's path (its worker removes what is there) and a new link's path. A directory
  // remembered through a link depends on other paths too, so a new link, which may sit
  // on the way of any of them, then clears everything.
  void Forget(const std::string& path, bool newLink = false) {
    if (newLink && linked_) {
      ForgetAll();
      return;
    }
    const char sep = pathx::Sep(style_);
    size_t node = 0;
    size_t at = BelowTarget(path);
    while (at < path.size()) {
      const size_t end = std::min(path.find(sep, at), path.size());
      auto it = safe_[node].kids.find(std::string_view(path).substr(at, end - at));
      if (it == safe_[node].kids.end()) return;
      if (end == path.size()) {
        safe_[node].kids.erase(it);  // its subtree stays unreachable until ForgetAll
        return;
      }
      node = it->second;
      at = end + 1;
    }
  }
  void ForgetAll() {
    safe_.clear();
    safe_.emplace_back();  // the target directory
    linked_ = false;
  }

  // Where a link at linkPath with this text physically leads, walked component by
  // component from the link's real directory (links on the way resolved).
  vesk::Result<std::string> LinkLeads(const std::string& linkPath, const std::string& text) {
    auto dir = fs_->RealPath(pathx::Dir(linkPath, style_));
    if (!dir) return vesk::Fail(dir.error());
    const char sep = pathx::Sep(style_);
    std::string cur = *dir;
    std::string t = pathx::NativeSeps(text, style_);
    size_t start = 0;
    const size_t vol = pathx::VolumeLen(t, style_);
    if (vol > 0) {
      cur = t.substr(0, vol) + sep;
      start = vol;
    } else if (!t.empty() && pathx::IsSep(t[0], style_)) {
      cur = cur.substr(0, pathx::VolumeLen(cur, style_)) + sep;
    }
    // cur stays clean: a root ends in a separator, nothing else does.
    const auto rootLen = [&] { return pathx::VolumeLen(cur, style_) + 1; };
    bool missing = false;
    size_t i = start;
    while (i <= t.size()) {
      size_t j = i;
      while (j < t.size() && !pathx::IsSep(t[j], style_)) ++j;
      const std::string_view comp = std::string_view(t).substr(i, j - i);
      i = j + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        // Below a name that does not exist yet, ".." cannot be judged: what appears there
        // later decides where it leads.
        if (missing) return vesk::Fail(Outside(pathx::LinkTarget(linkPath, text, style_)));
        const size_t cut = cur.find_last_of(sep);
        cur.resize(std::max(cut, rootLen() - 1));
        if (cur.size() < rootLen()) cur += sep;
        continue;
      }
      if (cur.back() != sep) cur += sep;
      cur.append(comp);
      if (missing) continue;
      auto kind = fs_->Lstat(cur);
      if (!kind) return vesk::Fail(kind.error());
      if (*kind == FileKind::kNone) {
        missing = true;
      } else if (*kind == FileKind::kSymlink) {
        auto real = fs_->RealPath(cur);
        if (!real) {
          if (!fs_->NotFound(real.error())) return vesk::Fail(real.error());
          return vesk::Fail(Outside(cur));  // a dangling link
        }
        cur = *real;
      }
    }
    return cur;
  }

  // A new link must lead inside the physical target directory.
  vesk::Status CheckPhysicalLink(const std::string& linkPath, const std::string& text) {
    auto leads = LinkLeads(linkPath, text);
    if (!leads) return vesk::Fail(leads.error());
    if (!pathx::Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(*leads));
    return {};
  }

  // Removes what is in the way of a file. The running program's own file cannot be
  // removed on Windows but can be renamed: it is moved aside, and a later start removes
  // it (RemoveLeftovers). Any other removal failure stands.
  vesk::Status RemoveInWay(const std::string& path) {
    vesk::Status removed = fs_->Remove(path);
    if (removed) return removed;
    auto self = fs_->IsOwnProgram(path);
    if (!self || !*self) return removed;
    return fs_->MoveAside(path);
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
    if (auto st = RemoveInWay(job.target); !st) return st;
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
    Forget(target, true);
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
  // Directories judged to exist and to lie physically inside, as a tree of names below
  // the target directory (safe_[0]): a path is looked up at the cost of its length. The
  // nodes sit in one vector, linked by index, so no tree however deep is freed by
  // recursion.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct SafeDir {
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> kids;
  };
  std::vector<SafeDir> safe_ = std::vector<SafeDir>(1);
  bool linked_ = false;  // some remembered directory was reached through a link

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
