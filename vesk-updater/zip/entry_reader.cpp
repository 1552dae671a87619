#include "vesk-updater/zip/entry_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace zip {
namespace {

// The local header is read together with the data; its name and extra area are guessed
// from the central directory's, with this much room for a longer local extra area.
constexpr size_t kHeaderSlack = 256;
// A batch's small entries that lie side by side in the package come in one read of at
// most this many bytes, when it brings little but what they need.
constexpr uint64_t kAheadBytes = 1024 * 1024;

}  // namespace

size_t EntryReader::HeaderRead(const Entry& e) {
  if (e.compressedSize >= kBuf) return kBuf;
  const uint64_t guess =
      30 + e.name.size() + e.extra.size() + kHeaderSlack + e.compressedSize + (e.HasDataDescriptor() ? 16 : 0);
  return static_cast<size_t>(std::min<uint64_t>(guess, kBuf));
}

// One read for the header reads of a batch's entries (those whose header offset is
// valid), when they lie close together; else nothing is read and each entry reads its
// own. A failure is the failure of the entry that asked, as its own read's would be.
vesk::Status EntryReader::ReadAhead(const std::vector<Job>& batch) {
  if (batch.size() < 2) return {};
  const uint64_t size = shared_.Size();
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
  if (span_.size() < n) span_.resize(n);
  auto got = PackageOf().ReadAt(lo, span_.data(), n);
  if (!got) return vesk::Fail(got.error());
  spanAt_ = lo;
  spanLen_ = *got;
  spanAtEnd_ = *got < n;
  return {};
}

vesk::Result<Opened> EntryReader::DataStart(const Entry& e) {
  const uint64_t size = shared_.Size();
  if (auto fits = CheckHeaderOffset(e, size); !fits) return vesk::Fail(fits.error());
  if (const std::vector<Job>* batch = std::exchange(ahead_, nullptr)) {
    if (auto st = ReadAhead(*batch); !st) return vesk::Fail(st.error());
  }
  const size_t want = HeaderRead(e);
  size_t got = 0;
  const uint64_t in = e.headerOffset - spanAt_;  // wraps when below: then not < spanLen
  if (spanLen_ > 0 && e.headerOffset >= spanAt_ && in < spanLen_ &&
      (spanLen_ - in >= want || spanAtEnd_)) {
    got = std::min<size_t>(want, spanLen_ - static_cast<size_t>(in));
    std::memcpy(in_.data(), span_.data() + in, got);
  } else {
    auto read = PackageOf().ReadAt(e.headerOffset, in_.data(), want);
    if (!read) return vesk::Fail(read.error());
    got = *read;
  }
  const uint8_t* h = in_.data();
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

vesk::Result<Decoder*> EntryReader::DecoderFor(const Entry& e) {
  if (e.method == kMethodStore) return nullptr;
  auto m = methods_.find(e.method);
  if (m == methods_.end()) return vesk::Fail(kUnsupported);
  auto& d = decoders_[e.method];
  if (!d) d = m->second->NewDecoder();
  d->Reset();
  return d.get();
}

vesk::Result<const uint8_t*> EntryReader::DecodeWhole(const Entry& e, const Opened& o) {
  if (whole_.counts) ++whole_.counts->tried;
  // Both sizes are within the limit, which a size_t holds.
  const size_t csize = static_cast<size_t>(e.compressedSize);
  const size_t usize = static_cast<size_t>(e.uncompressedSize);
  // What of the data came with the header's read (DataStart: the data begins inside it or
  // right after it).
  const size_t at = o.start - o.bufAt < o.bufLen ? static_cast<size_t>(o.start - o.bufAt) : o.bufLen;
  const size_t have = std::min(o.bufLen - at, csize);
  try {
    if (!inflater_) inflater_ = std::make_unique<WholeInflater>();
    if (wholeOut_.size() < usize) wholeOut_.resize(usize);
    if (have < csize && wholeIn_.size() < csize) wholeIn_.resize(csize);
  } catch (const std::bad_alloc&) {
    // The 32 KiB buffers of streaming still do.
    inflater_.reset();
    wholeIn_ = {};
    wholeOut_ = {};
    return nullptr;
  }
  const uint8_t* data = in_.data() + at;
  if (have < csize) {
    std::memcpy(wholeIn_.data(), data, have);
    auto got = PackageOf().ReadAt(o.start + have, wholeIn_.data() + have, csize - have);
    if (!got) return vesk::Fail(got.error());
    if (*got != csize - have) return nullptr;  // cut off since it was opened: as streaming finds it
    data = wholeIn_.data();
  }
  uint32_t crc = 0;
  if (!inflater_->Decode(data, csize, wholeOut_.data(), usize, &crc)) return nullptr;
  Input in(PackageOf(), in_.data(), e, o);  // in_ still holds what the header's read brought
  if (auto st = CheckCrc(e, o, in, crc); !st) {
    // A failed read of the descriptor is the entry's failure; a failed check is streaming's.
    if (st.error().message != kChecksum && st.error().message != kUnexpectedEof) return vesk::Fail(st.error());
    return nullptr;
  }
  if (whole_.counts) ++whole_.counts->decoded;
  return wholeOut_.data();
}

// The data's CRC-32 against the recorded one, and against the data descriptor's where
// the entry has one (read from what came with the header when it is there).
vesk::Status EntryReader::CheckCrc(const Entry& e, const Opened& o, Input& in, uint32_t crc) {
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

}  // namespace zip
