// The file operations of the coreconf document: read it whole, and replace it atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"
#include "common/write.h"

namespace coreconf {

// Which file a path led to when it was read, and in which state: the file system's identity
// of the file (vesk::FileIdentity; on Windows only of the 128-bit file ID), its size and its
// change stamps (modification and status change times in nanoseconds on Linux; last write
// and change times on Windows). hasId is false where the volume gives no stable identity
// (then nothing is decided by identity; the size, the stamps and the bytes decide).
struct FileStamp {
  vesk::FileIdentity identity;
  bool hasId = false;
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
// stamp, when given, receives the identity of the file that was read.
vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp = nullptr);

// What a replacement may only overwrite: the file that was read, with these bytes.
struct Expected {
  FileStamp stamp;
  std::string_view bytes;
};

// How long Commit waits for the lock another instance holds, in milliseconds of a
// monotonic clock. An instance holds it only to check and rename; a holder that keeps it
// longer (a stopped process, another program locking the directory) fails the rewrite
// with an error of kind vesk::Error::Kind::kLocked and "<path> is locked by another
// writer", the file unchanged.
inline constexpr uint64_t kLockWait = 30000;
// How long a wait sleeps between two looks, in milliseconds.
inline constexpr unsigned kPause = 10;

namespace detail {
// The monotonic clock the waits read, in milliseconds; tests may put another in.
extern uint64_t (*MonotonicMs)();
}  // namespace detail

// Replaces a file's content so that, whatever happens meanwhile (a crash, a full disk),
// the file holds either its old bytes or all the new ones:
//   Open    opens the file (created 0644 when missing; an unwritable file fails here with
//           "open <path>: <reason>" and is not changed; on Linux it is opened for reading
//           and asked whether this user may write it, which breaks no one's lease), notes
//           its owner and permissions and creates a temporary file beside it that has them;
//   Write   appends to the temporary file;
//   Commit  flushes it to disk and renames it over the file (a symbolic link is followed:
//           the file it names is replaced).
// A replacement that is dropped without Commit removes its temporary file.
//
// Commit with an Expected replaces the file only while the path still leads to the file
// that was read, in the state it was read in (stamps) and holding the same bytes;
// otherwise it changes nothing and fails with an error of kind vesk::Error::Kind::kChanged.
// Other instances of this program wait for each other around that check and the rename (a
// lock on the directory on Linux, a lock file that vanishes with its handle on Windows; see
// kLockWait), so the check cannot go stale in between for them. A writer that does not
// take part is checked for before the new file goes in. On Linux the old file is held
// still by a read lease (an opener for writing waits), the new file is swapped in
// atomically, and what the swap displaced is checked by identity; where it is not the
// checked file, the swap is undone only while a write lease on the new file shows that
// nobody has opened it, or only readers who wait for the lease (they are then given the
// bytes now at the path), and a name is removed only when it holds our own file; where
// neither can be done, nothing is deleted and the error (kind kKeptAside) names the
// temporary name that keeps the displaced document. A writer that read the old document
// before the swap and replaces the file after it is not seen. A writer that cannot give the new file
// the old owner and group is refused at Open. On Windows the file is checked while no one
// may write it and, still so, replaced by a rename through the new file's handle that may
// replace an open file (Windows 10 1607 and later, on NTFS); where that rename is not
// offered, the check's handle is closed and the file renamed over by name right after,
// which leaves a writer that comes in between those two calls unseen.
class FileReplacement {
 public:
  FileReplacement();
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  vesk::Status Open(const std::string& path);
  // False once a write has failed; the error comes from Commit.
  bool Write(std::string_view bytes);
  vesk::Status Commit(const Expected* expected = nullptr);

  struct Impl;

 private:
  // The open temporary file, and the path its messages name (the system's part).
  vesk::NativeFile Native() const;
  const std::string& Path() const;

  std::unique_ptr<Impl> impl_;
  vesk::Error writeError_;  // the first failed write's, reported by Commit
  bool writeFailed_ = false;
};

}  // namespace coreconf
