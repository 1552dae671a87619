#include "vesk-updater/zip/archive.h"

#include <algorithm>
#include <stdexcept>

#include "common/text.h"

namespace zip {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr size_t kEndLen = 22;
constexpr size_t kDirLen = 46;
// Records given room before they are read: a package of this many files is read without
// moving any; a bigger one grows from there.
constexpr uint64_t kReserveMax = 1 << 17;

const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// The fields of an extra area (and of the attribute list of an NTFS field, which has the
// same layout): a 2-byte ID, a 2-byte size, the data. Next gives the fields in order and
// false at the end, which is fewer than 4 bytes left or a field whose stated size runs
// past the area (truncated() then tells).
class ExtraFields {
 public:
  explicit ExtraFields(std::string_view area) : rest_(area) {}
  bool Next(uint16_t* id, std::string_view* data) {
    if (rest_.size() < 4) return false;
    const uint16_t n = Get16(U8(rest_.data() + 2));
    if (n > rest_.size() - 4) {
      truncated_ = true;
      return false;
    }
    *id = Get16(U8(rest_.data()));
    *data = rest_.substr(4, n);
    rest_.remove_prefix(4 + static_cast<size_t>(n));
    return true;
  }
  bool truncated() const { return truncated_; }

 private:
  std::string_view rest_;
  bool truncated_ = false;
};

// Reads exactly n bytes at off; false when the file ends first.
vesk::Result<bool> ReadFull(ReaderAt& r, uint64_t off, void* buf, size_t n) {
  auto got = r.ReadAt(off, buf, n);
  if (!got) return vesk::Fail(got.error());
  return *got == n;
}

// Sequential reads over ReaderAt through a 64 KiB window.
class Sequential {
 public:
  Sequential(ReaderAt& r, uint64_t pos) : r_(r), pos_(pos) {}
  // Exactly n bytes into out; false at the end of the file.
  vesk::Result<bool> Read(size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (at_ == buf_.size()) {
        buf_.resize(65536);
        auto got = r_.ReadAt(pos_, buf_.data(), buf_.size());
        if (!got) return vesk::Fail(got.error());
        buf_.resize(*got);
        pos_ += *got;
        at_ = 0;
        if (*got == 0) return false;
      }
      const size_t take = std::min(n - out.size(), buf_.size() - at_);
      out.append(buf_.data() + at_, take);
      at_ += take;
    }
    return true;
  }

 private:
  ReaderAt& r_;
  uint64_t pos_;
  std::string buf_;
  size_t at_ = 0;
};

// What the end record says of the central directory, and where it stands.
struct EndRecord {
  uint64_t pos;        // of the end record in the file
  uint64_t count;      // records in the directory
  uint64_t dirOffset;  // of the first record
  bool saturated;      // a field holds its largest value: the ZIP64 end record may have the real one
};

// The end record, found scanning back from the end over the largest comment and some more.
vesk::Result<EndRecord> FindEndRecord(ReaderAt& r, uint64_t size) {
  const uint64_t window = std::min<uint64_t>(size, 65 * 1024);
  std::string tail(static_cast<size_t>(window), '\0');  // at most 65 KiB
  if (auto ok = ReadFull(r, size - window, tail.data(), tail.size()); !ok) return vesk::Fail(ok.error());
  for (int64_t i = static_cast<int64_t>(window) - static_cast<int64_t>(kEndLen); i >= 0; --i) {
    const uint8_t* end = U8(tail.data() + i);
    if (Get32(end) != kEndSig) continue;
    // A comment that runs past the end of the file: not a usable end record.
    if (static_cast<uint64_t>(i) + kEndLen + Get16(end + 20) > window) return vesk::Fail(kNotValid);
    const uint64_t count = Get16(end + 10), dirOffset = Get32(end + 16);
    return EndRecord{size - window + static_cast<uint64_t>(i), count, dirOffset,
                     count == 0xFFFF || Get32(end + 12) == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF};
  }
  return vesk::Fail(kNotValid);
}

// The ZIP64 end record, when its locator stands right before the end record: its 64-bit
// count and directory offset replace the end record's.
vesk::Status ReadZip64End(ReaderAt& r, uint64_t size, EndRecord& end) {
  if (end.pos < 20) return {};
  uint8_t loc[20];
  auto ok = ReadFull(r, end.pos - 20, loc, sizeof loc);
  if (!ok) return vesk::Fail(ok.error());
  if (!*ok || Get32(loc) != kLocatorSig) return {};
  const uint64_t off64 = Get64(loc + 8);
  uint8_t rec[56];
  if (off64 > size) return vesk::Fail(kNotValid);
  auto ok64 = ReadFull(r, off64, rec, sizeof rec);
  if (!ok64) return vesk::Fail(ok64.error());
  if (!*ok64 || Get32(rec) != kEnd64Sig) return vesk::Fail(kNotValid);
  end.count = Get64(rec + 32);
  end.dirOffset = Get64(rec + 48);
  return {};
}

// The 64-bit sizes and header offset of the ZIP64 extra field, for the fields of the
// record that hold their largest value, in that order.
vesk::Status ReadZip64Extra(Entry& e) {
  bool needU = e.uncompressedSize == 0xFFFFFFFF, needC = e.compressedSize == 0xFFFFFFFF,
       needO = e.headerOffset == 0xFFFFFFFF;
  ExtraFields fields(e.extra);
  uint16_t id;
  std::string_view f;
  while (fields.Next(&id, &f)) {
    if (id != 0x0001) continue;
    auto take = [&](bool& need, uint64_t& v) {
      if (!need) return true;
      need = false;
      if (f.size() < 8) return false;
      v = Get64(U8(f.data()));
      f.remove_prefix(8);
      return true;
    };
    if (!take(needU, e.uncompressedSize) || !take(needC, e.compressedSize) || !take(needO, e.headerOffset))
      return vesk::Fail(kNotValid);
  }
  if (needC || needO) return vesk::Fail(kNotValid);
  return {};
}

// One central-directory record whose fixed part is h: the rest (name, extra field and
// comment) read into var; false when the file ends inside it.
vesk::Result<bool> ReadRecord(Sequential& in, const uint8_t* h, std::string& var, Entry& e) {
  e.madeBy = Get16(h + 4);
  e.flags = Get16(h + 8);
  e.method = Get16(h + 10);
  e.dosTime = Get16(h + 12);
  e.dosDate = Get16(h + 14);
  e.crc32 = Get32(h + 16);
  e.compressedSize = Get32(h + 20);
  e.uncompressedSize = Get32(h + 24);
  const size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
  e.externalAttrs = Get32(h + 38);
  e.headerOffset = Get32(h + 42);
  auto okv = in.Read(nameLen + extraLen + commentLen, var);
  if (!okv) return vesk::Fail(okv.error());
  if (!*okv) return false;
  std::string_view raw(var.data(), nameLen);
  if (const size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  e.name = vesk::SanitizeUtf8(raw);
  e.extra.assign(var.data() + nameLen, extraLen);
  if (auto st = ReadZip64Extra(e); !st) return vesk::Fail(st.error());
  return true;
}

}  // namespace

vesk::Result<std::vector<Entry>> ReadDirectory(ReaderAt& r) {
  const uint64_t size = r.Size();
  auto end = FindEndRecord(r, size);
  if (!end) return vesk::Fail(end.error());
  if (end->saturated) {
    if (auto st = ReadZip64End(r, size, *end); !st) return vesk::Fail(st.error());
  }
  if (end->dirOffset >= size) return vesk::Fail(kNotValid);

  std::vector<Entry> entries;
  // Room for the records counted, as far as the bytes from the directory's start to the
  // end of the file can hold them and up to a bound (a count is only a claim). Without
  // the room, the vector grows as records come: what decides is what they are.
  try {
    entries.reserve(
        static_cast<size_t>(std::min<uint64_t>({end->count, (size - end->dirOffset) / kDirLen, kReserveMax})));
  } catch (const std::exception&) {
  }
  Sequential in(r, end->dirOffset);
  std::string fixed, var;
  while (true) {
    auto ok = in.Read(kDirLen, fixed);
    if (!ok) return vesk::Fail(ok.error());
    if (!*ok || Get32(U8(fixed.data())) != kDirSig) break;
    if (entries.size() >= end->count) return vesk::Fail(kNotValid);  // more records than counted
    Entry e;
    auto whole = ReadRecord(in, U8(fixed.data()), var, e);
    if (!whole) return vesk::Fail(whole.error());
    if (!*whole) break;  // cut off by the end of the file: the count decides
    entries.push_back(std::move(e));
  }
  if (entries.size() != end->count) return vesk::Fail(kNotValid);
  return entries;
}

vesk::Result<uint64_t> DataOffset(const Entry& e, uint64_t size, uint16_t nameLen, uint16_t extraLen) {
  if (auto st = CheckHeaderOffset(e, size); !st) return vesk::Fail(st.error());
  const uint64_t room = size - e.headerOffset - 30;  // bytes after the fixed local header
  const uint64_t names = uint64_t{nameLen} + extraLen;
  if (names > room || e.compressedSize > room - names) return vesk::Fail(kUnexpectedEof);
  return e.headerOffset + 30 + names;
}

KindBits Classify(const Entry& e) {
  const bool slash = !e.name.empty() && e.name.back() == '/';
  const int host = e.Host();
  if (host == 3 || host == 19) {
    const uint32_t mode = e.externalAttrs >> 16;
    const uint32_t type = mode & 0xF000;
    const uint32_t perm = mode & 0777;
    if (type == 0x1000 || type == 0x2000 || type == 0x6000 || type == 0xC000) return {Kind::kSkipped, perm};
    if (type == 0x4000 || slash) return {Kind::kDirectory, perm};
    if (type == 0xA000) return {Kind::kSymlink, perm};
    return {Kind::kFile, perm};
  }
  if (host == 0 || host == 11 || host == 14) {
    const uint32_t attr = e.externalAttrs & 0xFF;
    const bool dirAttr = (attr & 0x10) != 0;
    uint32_t perm = dirAttr ? 0777 : 0666;
    if (attr & 0x01) perm &= ~0222u;
    return {dirAttr || slash ? Kind::kDirectory : Kind::kFile, perm};
  }
  return {slash ? Kind::kDirectory : Kind::kFile, 0};
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Instant DosInstant(uint16_t date, uint16_t time) {
  int64_t year = 1980 + (date >> 9);
  int64_t month = (date >> 5) & 0xF;
  const int64_t day = date & 0x1F;
  // Month 0 is December of the year before, 13..15 run into the next year.
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -1;
  m0 = ((m0 % 12) + 12) % 12;
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  const int64_t secs = (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + 2 * (time & 0x1F);
  return Instant{days * 86400 + secs, 0};
}

Instant ModTime(const Entry& e) {
  bool found = false;
  Instant t;
  ExtraFields fields(e.extra);
  uint16_t id;
  std::string_view f;
  while (fields.Next(&id, &f)) {
    const uint8_t* p = U8(f.data());
    if (id == 0x000A && f.size() >= 4) {
      ExtraFields attrs(f.substr(4));
      uint16_t tag;
      std::string_view a;
      while (attrs.Next(&tag, &a)) {
        if (tag == 1 && a.size() == 24) {
          const uint64_t v = Get64(U8(a.data()));
          constexpr int64_t k1601 = 11644473600;  // seconds from 1601 to 1970
          t = Instant{static_cast<int64_t>(v / 10000000) - k1601, static_cast<uint32_t>(v % 10000000) * 100};
          found = true;
        }
      }
    } else if ((id == 0x000D || id == 0x5855) && f.size() >= 8) {
      t = Instant{static_cast<int64_t>(Get32(p + 4)), 0};
      found = true;
    } else if (id == 0x5455 && f.size() >= 5 && (p[0] & 1)) {
      t = Instant{static_cast<int64_t>(Get32(p + 1)), 0};
      found = true;
    }
  }
  return found ? t : DosInstant(e.dosDate, e.dosTime);
}

vesk::Status CheckExtraArea(std::string_view x) {
  ExtraFields fields(x);
  uint16_t id;
  std::string_view f;
  while (fields.Next(&id, &f)) {
    // Only the layout matters here.
  }
  if (fields.truncated()) return vesk::Fail(kUnexpectedEof);
  return {};
}

vesk::Status CheckOwnership(std::string_view x) {
  ExtraFields fields(x);
  uint16_t id;
  std::string_view f;
  while (fields.Next(&id, &f)) {
    if (id != 0x7875) continue;
    if (f.size() < 3) return vesk::Fail(kBadExtra);
    const size_t uidLen = U8(f.data())[1];
    if (uidLen > f.size() - 2) return vesk::Fail(kBadExtra);
    std::string_view rest = f.substr(2 + uidLen);
    if (rest.empty() || static_cast<size_t>(U8(rest.data())[0]) > rest.size() - 1) return vesk::Fail(kBadExtra);
  }
  return {};
}

}  // namespace zip
