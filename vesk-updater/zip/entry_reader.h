// Reading one entry's data: its local header (with a small entry's data, and a batch's
// neighbours read ahead in one read), the decoding (whole where the sizes allow, else in
// 32 KiB pieces), the size and CRC-32 checks.
//
// Threads: one EntryReader per thread, never shared. Each worker of the work queue owns
// one for as long as it runs; the extractor's calling thread owns one for link texts.
// What they share is only read: the package (positional reads, safe from many threads),
// the registered decoders and the cancellation flag.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/inflate_whole.h"
#include "vesk-updater/zip/job.h"
#include "vesk-updater/zip/zip.h"

namespace zip {

// Where an entry's data begins, and what the one read that found it brought along.
struct Opened {
  uint64_t start = 0;   // the data's offset in the package
  uint64_t bufAt = 0;   // the package offset of EntryReader::in_[0]
  size_t bufLen = 0;    // bytes read there
  bool atEnd = false;   // the read stopped at the end of the package
};

// One decoder per method, the two 32 KiB buffers and the package reader of one thread;
// with whole-entry decoding, the whole-entry decoder and its two buffers (grown to the
// largest entry decoded so far, at most the limit each).
class EntryReader {
 public:
  EntryReader(ReaderAt& pkg, const Methods& methods, const Cancellation& stop, const WholeDecoding& whole = kStream)
      : pkg_(&pkg), shared_(pkg), methods_(methods), stop_(stop), whole_(whole) {}

  // A worker's: reads through a reader of its own where the layer offers one (where the
  // shared reader would make reads wait).
  void UseOwnReader() {
    if (auto own = shared_.Reopen(); own && *own) {
      ownPkg_ = std::move(*own);
      pkg_ = ownPkg_.get();
    }
  }

  // The batch a worker takes next: its first entry reads ahead for all of them.
  void StartBatch(const std::vector<Job>& batch) {
    ahead_ = &batch;
    spanLen_ = 0;
  }

  bool Supports(uint16_t method) const { return method == kMethodStore || methods_.count(method) > 0; }

  // Reads the local header and finds where the data begins, after checking the header's
  // offset and the data's extent against the package's size. The same read brings as much
  // of the data (and its descriptor) as a small entry has, into in_; the first entry of
  // a batch reads for the others too.
  vesk::Result<Opened> DataStart(const Entry& e);

  // Gives the entry's data to sink in 32 KiB pieces, the last one shorter, after the data
  // checks for the last piece. With cancellable, the flag is looked at before each piece.
  // A Deflate entry within the whole-entry limit, with a CRC-32 to check, is decoded and
  // checked whole before its first piece; when that fails in any way but a read error, it
  // is streamed through its decoder as any other entry, so that the error and the pieces
  // given before it are the streaming decoder's.
  template <class Sink>
  vesk::Status Copy(const Entry& e, bool cancellable, Sink&& sink) {
    auto start = DataStart(e);
    if (!start) return vesk::Fail(start.error());
    return Copy(e, *start, cancellable, std::forward<Sink>(sink));
  }

  // The same, after DataStart: in_ still holds what its read brought.
  template <class Sink>
  vesk::Status Copy(const Entry& e, const Opened& o, bool cancellable, Sink&& sink);

 private:
  // An entry's compressed bytes as they reach the decoder: first what came with the
  // header's read, then the rest in 32 KiB reads.
  struct Input {
    ReaderAt& pkg;
    uint8_t* buf;          // EntryReader::in_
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

  static inline const WholeDecoding kStream{};

  ReaderAt& PackageOf() { return *pkg_; }
  // Whether the entry goes to the whole-entry decoder: Deflate, both sizes within the
  // limit, and a CRC-32 that vouches for what that decoder makes (it accepts a few things
  // the format forbids; a recorded 0 means no check).
  bool Whole(const Entry& e) const {
    return e.method == kMethodDeflate && methods_.count(kMethodDeflate) > 0 && e.compressedSize <= whole_.limit &&
           e.uncompressedSize <= whole_.limit && e.crc32 != 0;
  }
  // The entry decoded whole and checked: its data in wholeOut_; null when it must be
  // streamed instead. A failed read is the entry's failure.
  vesk::Result<const uint8_t*> DecodeWhole(const Entry& e, const Opened& o);
  // How much the read of an entry's local header takes: with a small entry, its data and
  // descriptor too.
  static size_t HeaderRead(const Entry& e);
  vesk::Status ReadAhead(const std::vector<Job>& batch);
  vesk::Result<Decoder*> DecoderFor(const Entry& e);
  static vesk::Status CheckCrc(const Entry& e, const Opened& o, Input& in, uint32_t crc);
  bool Cancelled() const { return stop_.Cancelled(); }

  std::map<uint16_t, std::unique_ptr<Decoder>> decoders_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(kBuf);
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kBuf);
  std::unique_ptr<ReaderAt> ownPkg_;  // where the shared reader would make reads wait
  ReaderAt* pkg_ = nullptr;
  // The batch in work, until its first entry reads ahead for all of them into span_: the
  // bytes at spanAt, spanLen of them (fewer than asked only at the package's end).
  const std::vector<Job>* ahead_ = nullptr;
  std::vector<uint8_t> span_;
  uint64_t spanAt_ = 0;
  size_t spanLen_ = 0;
  bool spanAtEnd_ = false;

  std::unique_ptr<WholeInflater> inflater_;
  std::vector<uint8_t> wholeIn_;   // compressed data that did not come with the header
  std::vector<uint8_t> wholeOut_;

  ReaderAt& shared_;  // the extractor's package: its size, and the reader to reopen
  const Methods& methods_;
  const Cancellation& stop_;
  const WholeDecoding& whole_;
};

template <class Sink>
vesk::Status EntryReader::Copy(const Entry& e, const Opened& o, bool cancellable, Sink&& sink) {
  if (Whole(e)) {
    auto data = DecodeWhole(e, o);
    if (!data) return vesk::Fail(data.error());
    if (*data) {
      const size_t size = static_cast<size_t>(e.uncompressedSize);  // within the limit
      for (size_t at = 0; at < size; at += kBuf) {
        if (cancellable && Cancelled()) return vesk::Fail(Stopped());
        if (auto st = sink(*data + at, std::min(kBuf, size - at)); !st) return st;
      }
      return {};
    }
  }
  auto dec = DecoderFor(e);
  if (!dec) return vesk::Fail(dec.error());
  Decoder* d = *dec;
  Input in(PackageOf(), in_.data(), e, o);
  uint8_t* out = out_.data();
  uint64_t total = 0;
  size_t fill = 0;
  uint32_t crc = 0;
  auto flush = [&]() -> vesk::Status {
    if (cancellable && Cancelled()) return vesk::Fail(Stopped());
    if (auto st = sink(out, fill); !st) return st;
    fill = 0;
    return {};
  };
  auto account = [&](size_t n) -> vesk::Status {
    crc = Crc32(crc, out + fill, n);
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

}  // namespace zip
