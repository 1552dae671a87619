// The extractor proper: the first pass on the calling thread (directories, links, parent
// directories, containment), regular files handed to the work queue's workers, then the
// final pass over directory entries. The pieces it drives: containment_judge.h (the
// physical containment), work_queue.h (batches, slots, threads, the first failure),
// entry_reader.h (one entry's data), entry_writer.h (files, links' and directories'
// metadata), self_replace.h (this program's own file).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/path.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/containment.h"
#include "vesk-updater/zip/containment_judge.h"
#include "vesk-updater/zip/entry_reader.h"
#include "vesk-updater/zip/entry_writer.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/job.h"
#include "vesk-updater/zip/work_queue.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

// A link's target text is read whole; no system takes texts near this long.
constexpr size_t kMaxLinkText = 64 * 1024;
// Deflate entries decoded whole: the largest, and the buffers of all workers together.
constexpr uint64_t kWholeLimit = 16 << 20;
constexpr uint64_t kWholeBudget = 256 << 20;

class ExtractorImpl : public Extractor {
 public:
  ExtractorImpl(std::shared_ptr<FileSystem> fs, std::unique_ptr<ReaderAt> pkg, std::vector<Entry> entries,
                std::string target, int workers, WholeDecoding whole)
      : fs_(std::move(fs)),
        style_(fs_->Style()),
        pkg_(std::move(pkg)),
        entries_(std::move(entries)),
        target_(std::move(target)),
        whole_(whole),
        mainReader_(*pkg_, methods_, stop_),
        judge_(*fs_, target_, [this](const std::string& key) { queue_.WaitIdle(key); }),
        writer_(*fs_),
        queue_(style_, writer_, *pkg_, methods_, stop_, workers, whole_) {}

  void RegisterDecompressor(uint16_t method, const Decompressor& d) override { methods_[method] = &d; }
  const std::string& TargetDir() const override { return target_; }

  // Releases the package: what closing its file said; none once it is released.
  vesk::Status Close() override {
    if (!pkg_) return {};
    vesk::Status closed = pkg_->Close();
    pkg_.reset();
    return closed;
  }

  vesk::Status Extract(const CancelToken& cancel) override {
    if (!pkg_) return vesk::Fail("zip: extractor closed");
    stop_.token = &cancel;
    stop_.failed = false;
    queue_.Start();
    vesk::Status pass;
    try {
      judge_.ForgetAll();
      auto real = fs_->RealPath(target_);
      if (!real) return vesk::Fail(real.error());
      judge_.SetRealTarget(*real);
      pass = FirstPass();
      // The files the pass took before it ended are written, as if each had gone to a
      // worker at once.
      if (!Cancelled()) queue_.Flush();
    } catch (...) {
      // Out of memory, or a worker that could not be started: the pass's own failure.
      vesk::Error e = ExceptionError();
      if (pass) pass = vesk::Fail(std::move(e));
    }
    queue_.Finish();
    // Whatever ended the pass, no link it made may be left leading outside.
    vesk::Status links;
    try {
      links = judge_.RecheckLinks();
    } catch (...) {
      links = vesk::Fail(ExceptionError());
    }
    if (auto failed = queue_.Failure()) return vesk::Fail(std::move(*failed));
    if (!pass) return pass;
    if (!links) return links;
    if (stop_.token->cancelled) return vesk::Fail("zip: extraction cancelled");
    try {
      return FinalPass();
    } catch (...) {
      return vesk::Fail(ExceptionError());
    }
  }

 private:
  using Mode = containment::PhysicalJudge::Mode;

  bool Cancelled() const { return stop_.Cancelled(); }

  std::string TargetOf(const Entry& e) const { return vesk::path::Join(target_, containment::EntryName(e.name, style_), style_); }

  vesk::Status FirstPass() {
    for (const Entry& e : entries_) {
      const KindBits kb = Classify(e);
      if (kb.kind == Kind::kSkipped) continue;
      const std::string target = TargetOf(e);
      if (!containment::Contained(target, target_, style_)) return vesk::Fail(judge_.Outside(target));
      if (target != target_) {
        if (auto st = judge_.Judge(vesk::path::Dir(target, style_), target, Mode::kMakeParents); !st) return st;
      }
      if (Cancelled()) return {};
      switch (kb.kind) {
        case Kind::kDirectory:
          if (target != target_) {
            if (auto st = judge_.Judge(target, target, Mode::kMakeDirectory); !st) return st;
          }
          break;
        case Kind::kSymlink:
          if (auto st = MakeLink(e, target); !st) return st;
          break;
        case Kind::kFile: {
          // The name as the system compares names (a system call on Windows): asked once.
          const std::string key = fs_->NameKey(target);
          judge_.Forget(target, key);  // the worker replaces what is there
          queue_.Hand(Job{&e, target, kb.perm}, key);
          break;
        }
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
        if (auto st = judge_.Judge(target, target, Mode::kCheck); !st) return st;
      }
      if (auto st = writer_.Metadata(e, target, kb); !st) return st;
    }
    return {};
  }

  // A symbolic link, on the calling thread, once no worker is writing.
  vesk::Status MakeLink(const Entry& e, const std::string& target) {
    // Links change where paths lead; workers judged their paths before, so none may be
    // running while one appears.
    queue_.Drain();
    if (Cancelled()) return {};
    if (auto st = fs_->Remove(target); !st) return st;
    std::string text;
    vesk::Status read = mainReader_.Copy(e, false, [&](const uint8_t* p, size_t n) -> vesk::Status {
      if (text.size() + n > kMaxLinkText) return vesk::Fail("symlink " + target + ": link target text too long");
      text.append(reinterpret_cast<const char*>(p), n);
      return {};
    });
    if (!read) return read;
    // The system takes the text up to its first NUL byte: judged whole, it would not be
    // the text the link gets.
    if (text.find('\0') != std::string::npos)
      return vesk::Fail("symlink " + target + ": link target text holds a NUL byte");
    const std::string resolved = containment::LinkTarget(target, text, style_);
    if (!containment::Contained(resolved, target_, style_)) return vesk::Fail(judge_.Outside(resolved));
    auto at = judge_.CheckPhysicalLink(target, text);
    if (!at) return vesk::Fail(at.error());
    judge_.Forget(target, true);
    if (auto st = fs_->Symlink(text, target); !st) return st;
    judge_.LinkMade(*at);
    return writer_.Metadata(e, target, Classify(e));
  }

  // Threads. The calling thread runs Extract (both passes); the work queue's workers write
  // the regular files (work_queue.h states what they share and how).
  //
  // Set before any worker starts and only read while workers run, so shared without a
  // lock: the members from fs_ to methods_. Decoders are registered (methods_) before
  // Extract, never during it. The package (pkg_) serves positional reads from any thread;
  // its handle is released only by Close, after Extract has joined every worker.
  std::shared_ptr<FileSystem> fs_;
  vesk::path::Style style_;
  std::unique_ptr<ReaderAt> pkg_;
  std::vector<Entry> entries_;
  std::string target_;
  Methods methods_;
  Cancellation stop_;
  const WholeDecoding whole_;  // the workers'; link texts stream

  // The calling thread's alone: its reader for link texts and the judged directories.
  EntryReader mainReader_;
  containment::PhysicalJudge judge_;
  EntryWriter writer_;  // shared by the workers (files) and the calling thread (metadata)
  // Last, so that its workers are joined before anything they use goes.
  WorkQueue queue_;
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
  // Each worker holds at most two buffers of the limit: 16 MiB each, and all of them
  // together at most 256 MiB (an eighth of a 32-bit process's address space).
  const uint64_t limit = options.wholeLimit ? *options.wholeLimit
                                            : std::min<uint64_t>(kWholeLimit, kWholeBudget / 2 / static_cast<uint64_t>(workers));
  return std::unique_ptr<Extractor>(new ExtractorImpl(fs, std::move(*pkg), std::move(*entries),
                                                      vesk::path::Clean(*full, fs->Style()), workers,
                                                      WholeDecoding{limit, options.wholeCounts}));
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
