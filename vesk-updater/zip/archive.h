// The ZIP archive as the extractor sees it: central-directory records, what an entry
// is (kind, permission bits, modification time) and the checks of its extra area.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zip {

inline constexpr char kNotValid[] = "zip: not a valid zip file";
inline constexpr char kUnsupported[] = "zip: unsupported compression algorithm";
inline constexpr char kChecksum[] = "zip: checksum error";
inline constexpr char kUnexpectedEof[] = "unexpected EOF";
inline constexpr char kBadExtra[] = "invalid extra field format";

// Positional reads of the package; short only at its end. Safe from many threads.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off; fewer only at the end of the file (0 beyond it).
  virtual vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) = 0;
  virtual uint64_t Size() const = 0;
  // A reader of the same file for one more thread, where reads through one shared reader
  // would wait for each other; null when this one serves every thread at once.
  virtual vesk::Result<std::unique_ptr<ReaderAt>> Reopen() { return std::unique_ptr<ReaderAt>(); }
  // Releases the file now, saying what the system said on closing it ("close <path>: ...");
  // a reader of memory has nothing to release. No read may follow.
  virtual vesk::Status Close() { return {}; }
};

struct Entry {
  std::string name;  // as UTF-8: cut at its first NUL byte, invalid bytes as U+FFFD
  uint16_t madeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t headerOffset = 0;
  uint32_t externalAttrs = 0;
  std::string extra;  // the central-directory record's extra area

  int Host() const { return madeBy >> 8; }
  bool HasDataDescriptor() const { return (flags & 0x8) != 0; }
};

// Offsets and sizes from the archive, checked against the package size before anything
// is read there (safe from wrap-around for any 64-bit values). The entry's 30-byte local
// header must lie inside the package, else "zip: not a valid zip file".
inline vesk::Status CheckHeaderOffset(const Entry& e, uint64_t packageSize) {
  if (packageSize < 30 || e.headerOffset > packageSize - 30) return vesk::Fail(kNotValid);
  return {};
}
// Where the entry's data begins after a local header with these name and extra lengths;
// the header must fit as above, and the data (compressedSize bytes) must end inside the
// package, else "unexpected EOF" (the data is cut off by the end of the file).
vesk::Result<uint64_t> DataOffset(const Entry& e, uint64_t packageSize, uint16_t nameLen, uint16_t extraLen);

// Finds the end record (and the ZIP64 records behind a saturated one) and reads every
// central-directory record.
vesk::Result<std::vector<Entry>> ReadDirectory(ReaderAt& r);

enum class Kind { kSkipped, kDirectory, kSymlink, kFile };
struct KindBits {
  Kind kind;
  uint32_t perm;  // the nine permission bits
};
KindBits Classify(const Entry& e);
inline bool ReadOnly(uint32_t perm) { return (perm & 0200) == 0; }

struct Instant {
  int64_t sec = 0;   // since 1970-01-01 00:00:00 UTC
  uint32_t nsec = 0;
  bool operator==(const Instant&) const = default;
};
// The MS-DOS date and time read as UTC, out-of-range fields carried over.
Instant DosInstant(uint16_t date, uint16_t time);
// The entry's modification time: the last time-carrying extra field, else the MS-DOS one.
Instant ModTime(const Entry& e);
// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);

// Metadata step 1: a field whose size runs past the end of the area -> "unexpected EOF".
vesk::Status CheckExtraArea(std::string_view extra);
// Metadata step 4: the layout of every ownership field 0x7875 -> "invalid extra field format".
vesk::Status CheckOwnership(std::string_view extra);

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

}  // namespace zip
