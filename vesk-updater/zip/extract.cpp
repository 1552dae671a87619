// The extractor: the first pass on the calling thread (directories, links, parent
// directories, containment), regular files on up to N workers with slots, then the final
// pass over directory entries.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk-updater/zip/archive.h"
#include "common/text.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

constexpr size_t kBuf = 32 * 1024;
// A link's target text is read whole; no system takes texts near this long.
constexpr size_t kMaxLinkText = 64 * 1024;

// Small files go to the workers in batches, so that the lock is taken about once per batch
// rather than once per file: a batch closes at this many files or at this many bytes of
// content (a bigger file goes alone, so big files still spread over the workers).
constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 256 * 1024;
// The local header is read together with the data; its name and extra area are guessed
// from the central directory's, with this much room for a longer local extra area.
constexpr size_t kHeaderSlack = 256;
// A batch's small entries that lie side by side in the package come in one read of at
// most this many bytes, when it brings little but what they need.
constexpr uint64_t kAheadBytes = 1024 * 1024;

// The error for an exception that reached the extractor; called inside a catch block.
// The two fixed texts are short enough to need no memory of their own.
vesk::Error ExceptionError() noexcept { return vesk::ExceptionError(std::current_exception()); }

struct Job {
  const Entry* entry;
  std::string target;
  uint32_t perm;
  size_t key = 0;  // hash of target: equal names, equal keys
};

// One decoder per method, the two 32 KiB buffers and the package reader of one thread.
struct WorkerState {
  std::map<uint16_t, std::unique_ptr<Decoder>> decoders;
  std::vector<uint8_t> in = std::vector<uint8_t>(kBuf);
  std::vector<uint8_t> out = std::vector<uint8_t>(kBuf);
  std::unique_ptr<ReaderAt> ownPkg;  // where the shared reader would make reads wait
  ReaderAt* pkg = nullptr;
  // The batch in work, until its first entry reads ahead for all of them into span: the
  // bytes at spanAt, spanLen of them (fewer than asked only at the package's end).
  const std::vector<Job>* ahead = nullptr;
  std::vector<uint8_t> span;
  uint64_t spanAt = 0;
  size_t spanLen = 0;
  bool spanAtEnd = false;
};

// Where an entry's data begins, and what the one read that found it brought along.
struct Opened {
  uint64_t start = 0;   // the data's offset in the package
  uint64_t bufAt = 0;   // the package offset of WorkerState::in[0]
  size_t bufLen = 0;    // bytes read there
  bool atEnd = false;   // the read stopped at the end of the package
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

  ~ExtractorImpl() override {
    try {
      JoinWorkers();
    } catch (...) {
    }
  }

  void RegisterDecompressor(uint16_t method, const Decompressor& d) override { methods_[method] = &d; }
  const std::string& TargetDir() const override { return target_; }

  vesk::Status Close() override {
    pkg_.reset();
    return {};
  }

  vesk::Status Extract(const CancelToken& cancel) override {
    if (!pkg_) return vesk::Fail("zip: extractor closed");
    token_ = &cancel;
    failure_.reset();
    cancel_ = false;
    closing_ = false;
    vesk::Status pass;
    try {
      ForgetAll();
      auto real = fs_->RealPath(target_);
      if (!real) return vesk::Fail(real.error());
      realTarget_ = *real;
      pass = FirstPass();
      // The files the pass took before it ended are written, as if each had gone to a
      // worker at once.
      if (!Cancelled()) Flush();
    } catch (...) {
      // Out of memory, or a worker that could not be started: the pass's own failure.
      vesk::Error e = ExceptionError();
      if (pass) pass = vesk::Fail(std::move(e));
    }
    batch_.clear();
    JoinWorkers();
    if (failure_) return vesk::Fail(*failure_);
    if (!pass) return pass;
    if (token_->cancelled) return vesk::Fail("zip: extraction cancelled");
    try {
      return FinalPass();
    } catch (...) {
      return vesk::Fail(ExceptionError());
    }
  }

 private:
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed) || token_->cancelled.load(); }

  vesk::Error Outside(const std::string& path) const {
    return vesk::Error{path + " cannot be extracted outside of chroot (" + target_ + ")"};
  }

  std::string TargetOf(const Entry& e) const { return vesk::path::Join(target_, containment::EntryName(e.name, style_), style_); }

  vesk::Status FirstPass() {
    for (const Entry& e : entries_) {
      const KindBits kb = Classify(e);
      if (kb.kind == Kind::kSkipped) continue;
      const std::string target = TargetOf(e);
      if (!containment::Contained(target, target_, style_)) return vesk::Fail(Outside(target));
      if (target != target_) {
        if (auto st = Judge(vesk::path::Dir(target, style_), target, Mode::kMakeParents); !st) return st;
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
    const char sep = vesk::path::Sep(style_);
    const Known known = Descend(path);
    size_t node = known.node;
    size_t at = known.at;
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
    return target_.size() + (vesk::path::IsSep(target_.back(), style_) ? 0 : 1);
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
      return rest.empty() ? real : vesk::path::Clean(real + rest, style_);
    };
    auto real = fs_->RealPath(path);
    if (real) {
      if (!containment::Contained(*real, realTarget_, style_)) return vesk::Fail(Outside(located(*real)));
      auto kind = fs_->Stat(path);
      if (!kind) return vesk::Fail(kind.error());
      return *kind == FileKind::kDirectory;
    }
    if (!fs_->NotFound(real.error())) return vesk::Fail(real.error());
    auto text = fs_->ReadLink(path);
    if (!text) return vesk::Fail(text.error());
    auto leads = LinkLeads(path, *text);
    if (!leads) return vesk::Fail(leads.error());
    if (!containment::Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(located(*leads)));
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
    const Known known = Descend(path);
    if (known.node == 0 || known.at <= path.size()) return;  // not remembered
    auto& kids = safe_[known.parent].kids;
    kids.erase(kids.find(known.name));  // its subtree stays unreachable until ForgetAll
  }

  // How far path's components lead through the judged directories: the last node reached
  // (0, the target directory, when none), its parent and its name, and where the first
  // component not found begins (past path's end when every one was found).
  struct Known {
    size_t node = 0;
    size_t parent = 0;
    std::string_view name;
    size_t at = 0;
  };
  Known Descend(const std::string& path) const {
    const char sep = vesk::path::Sep(style_);
    Known k;
    k.at = BelowTarget(path);
    while (k.at < path.size()) {
      const size_t end = std::min(path.find(sep, k.at), path.size());
      const std::string_view name = std::string_view(path).substr(k.at, end - k.at);
      auto it = safe_[k.node].kids.find(name);
      if (it == safe_[k.node].kids.end()) break;
      k.parent = k.node;
      k.name = name;
      k.node = it->second;
      k.at = end + 1;
    }
    return k;
  }
  void ForgetAll() {
    safe_.clear();
    safe_.emplace_back();  // the target directory
    linked_ = false;
  }

  // Where a link at linkPath with this text physically leads, walked component by
  // component from the link's real directory (links on the way resolved).
  vesk::Result<std::string> LinkLeads(const std::string& linkPath, const std::string& text) {
    auto dir = fs_->RealPath(vesk::path::Dir(linkPath, style_));
    if (!dir) return vesk::Fail(dir.error());
    const char sep = vesk::path::Sep(style_);
    std::string cur = *dir;
    std::string t = containment::NativeSeps(text, style_);
    size_t start = 0;
    const size_t vol = vesk::path::VolumeLen(t, style_);
    if (vol > 0) {
      cur = t.substr(0, vol) + sep;
      start = vol;
    } else if (!t.empty() && vesk::path::IsSep(t[0], style_)) {
      cur = cur.substr(0, vesk::path::VolumeLen(cur, style_)) + sep;
    }
    // cur stays clean: a root ends in a separator, nothing else does.
    const auto rootLen = [&] { return vesk::path::VolumeLen(cur, style_) + 1; };
    bool missing = false;
    size_t i = start;
    while (i <= t.size()) {
      size_t j = i;
      while (j < t.size() && !vesk::path::IsSep(t[j], style_)) ++j;
      const std::string_view comp = std::string_view(t).substr(i, j - i);
      i = j + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        // Below a name that does not exist yet, ".." cannot be judged: what appears there
        // later decides where it leads.
        if (missing) return vesk::Fail(Outside(containment::LinkTarget(linkPath, text, style_)));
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
    if (!containment::Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(*leads));
    return {};
  }

  // Removes what is in the way of a file. The running program's own file cannot be
  // removed on Windows but can be renamed: it is moved aside, and a later start removes
  // it (RemoveLeftovers). Any other removal failure stands.
  vesk::Status RemoveInWay(const std::string& path) {
    vesk::Status removed = fs_->Remove(path);
    if (removed) return removed;
    return MoveAsideIfOwn(path, std::move(removed.error()));
  }

  // Replace (remove, then create) with the same exception for the running program's own
  // file: when it is what could not be removed, it is moved aside and the file created.
  vesk::Result<std::unique_ptr<WritableFile>> ReplaceInWay(const std::string& path, uint32_t perm) {
    auto file = fs_->Replace(path, perm);
    if (file) return file;
    if (auto st = MoveAsideIfOwn(path, std::move(file.error())); !st) return vesk::Fail(st.error());
    return fs_->Create(path, perm);
  }

  // After a failed removal of path: moves it aside when it is this program's own file,
  // else the failure stands.
  vesk::Status MoveAsideIfOwn(const std::string& path, vesk::Error failed) {
    auto self = fs_->IsOwnProgram(path);
    if (!self || !*self) return vesk::Fail(std::move(failed));
    return fs_->MoveAside(path);
  }

  // ---- workers and slots ----
  //
  // The first pass collects regular files in batch_ and hands them over a batch at a time;
  // a worker takes a whole batch and writes its files one after another, so at most N
  // files are in work at once. A slot holds one batch: at most 2N batches are handed and
  // unfinished (one in work and one waiting per worker), and the first pass waits when all
  // slots are taken. inFlight_ counts handed, unfinished files by the hash of their path.
  // The first failure drops the batches no worker has taken yet.

  void Hand(Job job) {
    job.key = std::hash<std::string>{}(job.target);
    batchBytes_ += std::min<uint64_t>(job.entry->uncompressedSize, kBatchBytes);
    batch_.push_back(std::move(job));
    // Hand over early when a worker has nothing to do.
    if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes || idleHint_.load(std::memory_order_relaxed) > 0)
      Flush();
  }

  // Hands the collected files to the workers.
  void Flush() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!batch_.empty() && !cancel_) {
      // Two entries with one name: the later one waits until the earlier is written, so it
      // wins. Within one batch the order does that.
      size_t cut = 0;
      while (cut < batch_.size() && !inFlight_.count(batch_[cut].key)) ++cut;
      if (cut == 0) {
        mainCv_.wait(lk, [&] { return !inFlight_.count(batch_[0].key); });
        continue;
      }
      mainCv_.wait(lk, [&] { return batches_ < 2 * workers_ || cancel_; });
      if (cancel_) break;
      const auto end = batch_.begin() + static_cast<std::ptrdiff_t>(cut);  // cut <= size()
      std::vector<Job> b(std::make_move_iterator(batch_.begin()), std::make_move_iterator(end));
      batch_.erase(batch_.begin(), end);
      queue_.push_back(std::move(b));
      for (const Job& j : queue_.back()) ++inFlight_[j.key];
      ++batches_;
      // One more thread when more batches wait than threads are idle, up to N.
      if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < workers_) {
        threads_.emplace_back([this] { WorkerLoop(); });
      } else {
        workCv_.notify_one();
      }
    }
    batch_.clear();
    batchBytes_ = 0;
  }

  // Waits until no worker has this path in work.
  void WaitIdle(const std::string& path) {
    const size_t key = std::hash<std::string>{}(path);
    for (const Job& j : batch_) {
      if (j.key == key) {
        Flush();
        break;
      }
    }
    std::unique_lock<std::mutex> lk(mu_);
    mainCv_.wait(lk, [&] { return !inFlight_.count(key); });
  }

  // Waits until no file is in work or waiting for a worker.
  void Drain() {
    Flush();
    std::unique_lock<std::mutex> lk(mu_);
    mainCv_.wait(lk, [&] { return batches_ == 0; });
  }

  void JoinWorkers() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
    }
    workCv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // With mu_ held.
  void Release(const std::vector<Job>& batch) {
    for (const Job& j : batch) {
      auto it = inFlight_.find(j.key);
      if (--it->second == 0) inFlight_.erase(it);
    }
    --batches_;
  }

  // With mu_ held: the first failure is kept, raises the flag and drops the waiting batches.
  void RecordFailure(vesk::Error&& e) {
    if (failure_) return;
    failure_ = std::move(e);
    cancel_ = true;
    for (const auto& b : queue_) Release(b);
    queue_.clear();
  }

  void WorkerLoop() {
    std::optional<WorkerState> w;
    std::optional<vesk::Error> setup;
    try {
      w.emplace();
      w->pkg = pkg_.get();
      if (auto own = pkg_->Reopen(); own && *own) {
        w->ownPkg = std::move(*own);
        w->pkg = w->ownPkg.get();
      }
    } catch (...) {
      setup = ExceptionError();
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (setup) {
      RecordFailure(std::move(*setup));
      mainCv_.notify_one();
      return;
    }
    std::vector<Job> mine;
    while (true) {
      idleHint_.store(++idle_, std::memory_order_relaxed);
      workCv_.wait(lk, [&] { return !queue_.empty() || closing_; });
      idleHint_.store(--idle_, std::memory_order_relaxed);
      if (queue_.empty()) return;
      mine = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      w->ahead = &mine;
      w->spanLen = 0;
      std::optional<vesk::Error> failed;
      for (const Job& job : mine) {
        if (Cancelled()) break;  // files not started yet are dropped
        vesk::Status st;
        try {
          st = WriteFile(job, *w);
        } catch (...) {
          st = vesk::Fail(ExceptionError());
        }
        if (!st) {
          if (st.error().kind != vesk::Error::Kind::kStopped) failed = std::move(st.error());
          break;
        }
      }
      lk.lock();
      if (failed) RecordFailure(std::move(*failed));
      Release(mine);
      mine.clear();
      mainCv_.notify_one();
    }
  }

  // ---- entry data ----

  ReaderAt& PackageOf(WorkerState& w) { return w.pkg ? *w.pkg : *pkg_; }

  // How much the read of an entry's local header takes: with a small entry, its data and
  // descriptor too.
  static size_t HeaderRead(const Entry& e) {
    if (e.compressedSize >= kBuf) return kBuf;
    const uint64_t guess =
        30 + e.name.size() + e.extra.size() + kHeaderSlack + e.compressedSize + (e.HasDataDescriptor() ? 16 : 0);
    return static_cast<size_t>(std::min<uint64_t>(guess, kBuf));
  }

  // One read for the header reads of a batch's entries (those whose header offset is
  // valid), when they lie close together; else nothing is read and each entry reads its
  // own. A failure is the failure of the entry that asked, as its own read's would be.
  vesk::Status ReadAhead(const std::vector<Job>& batch, WorkerState& w) {
    if (batch.size() < 2) return {};
    const uint64_t size = pkg_->Size();
    uint64_t lo = UINT64_MAX, hi = 0, wanted = 0;
    for (const Job& j : batch) {
      const Entry& e = *j.entry;
      if (!CheckHeaderOffset(e, size)) continue;
      const uint64_t n = HeaderRead(e);  // the offset is below the size: no wrap-around
      lo = std::min(lo, e.headerOffset);
      hi = std::max(hi, e.headerOffset + n);
      wanted += n;
    }
    if (hi <= lo || hi - lo > kAheadBytes || hi - lo > 2 * wanted) return {};
    const size_t n = static_cast<size_t>(hi - lo);  // at most kAheadBytes
    if (w.span.size() < n) w.span.resize(n);
    auto got = PackageOf(w).ReadAt(lo, w.span.data(), n);
    if (!got) return vesk::Fail(got.error());
    w.spanAt = lo;
    w.spanLen = *got;
    w.spanAtEnd = *got < n;
    return {};
  }

  // Reads the local header and finds where the data begins, after checking the header's
  // offset and the data's extent against the package's size. The same read brings as much
  // of the data (and its descriptor) as a small entry has, into w.in; the first entry of
  // a batch reads for the others too.
  vesk::Result<Opened> DataStart(const Entry& e, WorkerState& w) {
    const uint64_t size = pkg_->Size();
    if (auto fits = CheckHeaderOffset(e, size); !fits) return vesk::Fail(fits.error());
    if (const std::vector<Job>* batch = std::exchange(w.ahead, nullptr)) {
      if (auto st = ReadAhead(*batch, w); !st) return vesk::Fail(st.error());
    }
    const size_t want = HeaderRead(e);
    size_t got = 0;
    const uint64_t in = e.headerOffset - w.spanAt;  // wraps when below: then not < spanLen
    if (w.spanLen > 0 && e.headerOffset >= w.spanAt && in < w.spanLen &&
        (w.spanLen - in >= want || w.spanAtEnd)) {
      got = std::min<size_t>(want, w.spanLen - static_cast<size_t>(in));
      std::memcpy(w.in.data(), w.span.data() + in, got);
    } else {
      auto read = PackageOf(w).ReadAt(e.headerOffset, w.in.data(), want);
      if (!read) return vesk::Fail(read.error());
      got = *read;
    }
    const uint8_t* h = w.in.data();
    if (got < 30 || Get32(h) != 0x04034b50) return vesk::Fail(kNotValid);
    auto start = DataOffset(e, size, Get16(h + 26), Get16(h + 28));
    if (!start) return vesk::Fail(start.error());
    Opened o;
    o.start = *start;
    o.bufAt = e.headerOffset;
    o.bufLen = got;
    o.atEnd = got < want;
    return o;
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
    auto start = DataStart(e, w);
    if (!start) return vesk::Fail(start.error());
    return Copy(e, w, *start, cancellable, std::forward<Sink>(sink));
  }

  // An entry's compressed bytes as they reach the decoder: first what came with the
  // header's read, then the rest in 32 KiB reads.
  struct Input {
    ReaderAt& pkg;
    uint8_t* buf;          // WorkerState::in
    uint64_t pos;          // the package offset of the next read
    uint64_t remaining;    // compressed bytes not read yet
    size_t at = 0, len = 0;  // buf[at, len) is still to be decoded
    bool done = false;     // nothing more will come
    bool refilled = false; // buf no longer holds what the header's read brought

    Input(ReaderAt& p, uint8_t* b, const Entry& e, const Opened& o)
        : pkg(p), buf(b), pos(o.start), remaining(e.compressedSize) {
      if (o.start >= o.bufAt && o.start - o.bufAt < o.bufLen) {
        at = static_cast<size_t>(o.start - o.bufAt);
        const size_t have = static_cast<size_t>(std::min<uint64_t>(o.bufLen - at, remaining));
        len = at + have;
        pos += have;
        remaining -= have;
        done = remaining == 0 || o.atEnd;
      } else {
        done = o.atEnd;
      }
    }
    vesk::Status Refill() {
      refilled = true;
      at = len = 0;
      if (remaining == 0) {
        done = true;
        return {};
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBuf));
      auto got = pkg.ReadAt(pos, buf, want);
      if (!got) return vesk::Fail(got.error());
      len = *got;
      pos += *got;
      remaining -= *got;
      done = *got < want || remaining == 0;
      return {};
    }
  };

  // The same, after DataStart: w.in still holds what its read brought.
  template <class Sink>
  vesk::Status Copy(const Entry& e, WorkerState& w, const Opened& o, bool cancellable, Sink&& sink) {
    auto dec = DecoderFor(e, w);
    if (!dec) return vesk::Fail(dec.error());
    Decoder* d = *dec;
    Input in(PackageOf(w), w.in.data(), e, o);
    uint8_t* out = w.out.data();
    uint64_t total = 0;
    size_t fill = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto flush = [&]() -> vesk::Status {
      if (cancellable && Cancelled()) return vesk::Fail(vesk::Error{"stopped", 0, vesk::Error::Kind::kStopped});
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
      if (in.at == in.len && !in.done) {
        if (auto st = in.Refill(); !st) return st;
      }
      if (!d) {
        if (in.at == in.len) {
          if (in.done) break;
          continue;
        }
        const size_t take = std::min(in.len - in.at, kBuf - fill);
        std::memcpy(out + fill, in.buf + in.at, take);
        in.at += take;
        if (auto st = account(take); !st) return st;
      } else {
        auto step = d->Decode(in.buf + in.at, in.len - in.at, out + fill, kBuf - fill, in.done);
        if (!step) return vesk::Fail(step.error());
        in.at += step->consumed;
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
    if (auto st = CheckCrc(e, o, in, crc); !st) return st;
    if (fill > 0) return flush();
    return {};
  }

  // The data's CRC-32 against the recorded one, and against the data descriptor's where
  // the entry has one (read from what came with the header when it is there).
  static vesk::Status CheckCrc(const Entry& e, const Opened& o, Input& in, uLong crc) {
    if (!e.HasDataDescriptor()) {
      if (e.crc32 != 0 && crc != e.crc32) return vesk::Fail(kChecksum);
      return {};
    }
    uint8_t ddBuf[16];
    const uint8_t* dd = ddBuf;
    const uint64_t at = o.start + e.compressedSize;
    if (!in.refilled && at >= o.bufAt && at - o.bufAt <= o.bufLen && o.bufLen - (at - o.bufAt) >= sizeof ddBuf) {
      dd = in.buf + (at - o.bufAt);  // it came with the header
    } else {
      auto got = in.pkg.ReadAt(at, ddBuf, sizeof ddBuf);
      if (!got) return vesk::Fail(got.error());
      if (*got != sizeof ddBuf) return vesk::Fail(kUnexpectedEof);
    }
    const uint32_t recorded = Get32(dd) == 0x08074b50 ? Get32(dd + 4) : Get32(dd);
    if (recorded != e.crc32 || crc != e.crc32) return vesk::Fail(kChecksum);
    return {};
  }

  // A regular file, on a worker.
  vesk::Status WriteFile(const Job& job, WorkerState& w) {
    const Entry& e = *job.entry;
    // The header is read first, in one read with the data; when it cannot be used, the
    // target is still removed first, and a failure to remove it is what counts.
    auto start = DataStart(e, w);
    if (!start || (e.method != 0 && !methods_.count(e.method))) {
      if (auto st = RemoveInWay(job.target); !st) return st;
      return vesk::Fail(start ? vesk::Error{kUnsupported} : start.error());
    }
    auto file = ReplaceInWay(job.target, job.perm);
    if (!file) return vesk::Fail(file.error());
    WritableFile& f = **file;
    vesk::Status st = Copy(e, w, *start, true, [&](const uint8_t* p, size_t n) { return f.Write(p, n); });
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
    const std::string resolved = containment::LinkTarget(target, text, style_);
    if (!containment::Contained(resolved, target_, style_)) return vesk::Fail(Outside(resolved));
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

  // Threads. The calling thread runs Extract (both passes); workers run WorkerLoop.
  //
  // Set before any worker starts and only read while workers run, so shared without a
  // lock: the members from fs_ to token_. Decoders are registered (methods_) before
  // Extract, never during it. The package (pkg_) serves positional reads from any thread;
  // its handle is released only by Close, after Extract has joined every worker.
  std::shared_ptr<FileSystem> fs_;
  vesk::path::Style style_;
  std::unique_ptr<ReaderAt> pkg_;
  std::vector<Entry> entries_;
  std::string target_;
  std::string realTarget_;  // set at the start of Extract, before the first hand-over
  int workers_;
  std::map<uint16_t, const Decompressor*> methods_;
  const CancelToken* token_ = nullptr;

  // The calling thread's alone: its decoder state for link texts, the judged directories
  // and the batch being collected.
  WorkerState mainState_;
  // Directories judged to exist and to lie physically inside, as a tree of names below
  // the target directory (safe_[0]): a path is looked up at the cost of its length. The
  // nodes sit in one vector, linked by index, so no tree however deep is freed by
  // recursion.
  struct SafeDir {
    std::unordered_map<std::string, size_t, vesk::TextHash, std::equal_to<>> kids;
  };
  std::vector<SafeDir> safe_ = std::vector<SafeDir>(1);
  bool linked_ = false;  // some remembered directory was reached through a link

  // The first pass's files not handed over yet.
  std::vector<Job> batch_;
  uint64_t batchBytes_ = 0;

  // Shared with the workers: everything below is guarded by mu_, but for cancel_ and
  // idleHint_, which are also read without it (a worker looks at cancel_ before each
  // write), and threads_, which only the calling thread touches (it starts workers while
  // holding mu_ and joins them after closing_ is set).
  std::mutex mu_;
  std::condition_variable workCv_;  // workers wait for batches
  std::condition_variable mainCv_;  // the first pass waits for slots and names
  int batches_ = 0;                 // handed and unfinished
  int idle_ = 0;                    // workers waiting for a batch
  std::atomic<int> idleHint_{0};    // the same, read without the lock
  bool closing_ = false;
  std::deque<std::vector<Job>> queue_;
  std::unordered_map<size_t, int> inFlight_;
  std::vector<std::thread> threads_;
  std::optional<vesk::Error> failure_;
  std::atomic<bool> cancel_{false};
};

vesk::Result<std::unique_ptr<Extractor>> OpenExtractor(const std::string& archivePath, const std::string& targetDir,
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
                                                      vesk::path::Clean(*full, fs->Style()), workers));
}

}  // namespace

vesk::Result<std::unique_ptr<Extractor>> Extractor::Open(const std::string& archivePath, const std::string& targetDir) {
  return Open(archivePath, targetDir, Options{});
}

vesk::Result<std::unique_ptr<Extractor>> Extractor::Open(const std::string& archivePath, const std::string& targetDir,
                                                         Options options) {
  try {
    return OpenExtractor(archivePath, targetDir, std::move(options));
  } catch (...) {
    return vesk::Fail(ExceptionError());
  }
}

}  // namespace zip
