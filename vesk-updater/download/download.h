// The release package download and its SHA-256 check.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace download {

class File;

// A package file as verified, held open until Release or the end of the object: meanwhile
// nobody else can write it. Windows: the handle shares neither writing nor deletion.
// Linux: a read lease; another process that opens the file for writing ends this process
// at once with the fatal line "<file>: opened for writing by another process" (its open
// goes on only then). A file system that grants no lease leaves the file unheld.
class Verified {
 public:
  Verified();
  explicit Verified(std::unique_ptr<File> file);
  Verified(Verified&&) noexcept;
  Verified& operator=(Verified&&) noexcept;
  ~Verified();
  void Release();

 private:
  std::unique_ptr<File> file_;
};

// What a download leaves for the verification after it: its file, still open, and the
// digest of the bytes it wrote. The run passes it from FromURL to VerifyChecksum; empty
// when the download left nothing to vouch for (or none was made).
class Downloaded {
 public:
  Downloaded();
  Downloaded(Downloaded&&) noexcept;
  Downloaded& operator=(Downloaded&&) noexcept;
  ~Downloaded();
  // Closes the file and forgets the digest.
  void Reset();

  struct Written;  // the download's own

 private:
  friend struct DownloadedAccess;
  std::unique_ptr<Written> written_;
};

// Turns on the optional progress lines; set once by the command line before any call.
extern bool Verbose;

// Downloads url into fileName (created or truncated first). Returns fileName, or the
// transfer error after writing the "Error while downloading" line. Fatal failures
// (file cannot be created, no response) end the process through the log. The bytes are
// digested as they are written; a download that ends without error leaves that digest, and
// the file still open, in *left (when given; emptied first) for the VerifyChecksum of
// fileName that follows. Nobody else writes the file unnoticed meanwhile: on Windows its
// handle shares no writing; on Linux it is written under a write lease, which any other
// open of the file breaks.
vesk::Result<std::string> FromURL(const std::string& fileName, const std::string& url, Downloaded* left = nullptr);

// Compares the file's SHA-256 (64 lower-case hex digits) with expected, byte for byte.
// On a match, the file held as Verified describes; the error "Checksum mismatched"
// otherwise. Open and read failures, and a file somebody holds open for writing, end the
// process through the log. The file is opened and held before its sum is taken; it is read
// unless the download's record *from (when given; used once, empty afterwards) is of this
// very file (same name, same file, same size) and nobody else can have written it since it
// was created, whose digest is then taken instead.
vesk::Result<Verified> VerifyChecksum(const std::string& fileName, const std::string& expected,
                                      Downloaded* from = nullptr);

}  // namespace download
