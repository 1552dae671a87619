// The file operations of the coreconf document: read it whole, and replace it atomically.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace coreconf {

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
vesk::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces a file's content so that, whatever happens meanwhile (a crash, a full disk),
// the file holds either its old bytes or all the new ones:
//   Open    opens the file for writing without truncating it (created 0644 when missing;
//           an unwritable file fails here with "open <path>: <reason>" and is not changed),
//           notes its permissions and creates a temporary file beside it that has them;
//   Write   appends to the temporary file;
//   Commit  flushes it to disk and renames it over the file (a symbolic link is followed:
//           the file it names is replaced).
// A replacement that is dropped without Commit removes its temporary file.
class FileReplacement {
 public:
  FileReplacement();
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  vesk::Status Open(const std::string& path);
  // False once a write has failed; the error comes from Commit.
  bool Write(std::string_view bytes);
  vesk::Status Commit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace coreconf
