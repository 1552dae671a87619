// The two file uses of the download: a destination created or truncated for writing,
// and a source opened read-only. Errors read "<op> <path>: <system reason>".
//
// Both are opened so that the bytes digested are the bytes on disk: nobody else writes the
// destination while it is open unnoticed, and nobody else writes the source while it is
// held (see Hold).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace download {

// What tells one file from another (vesk::FileIdentity; on Windows only of the 128-bit file
// ID: the 64-bit file index is neither unique nor stable on every volume), with its size.
// Two handles with equal ids are on the same file at the same size.
struct FileId {
  vesk::FileIdentity file;
  uint64_t size = 0;
  bool operator==(const FileId&) const = default;
};

class File;

// Watches a written file from just before its handle closes until the file is held
// read-only again (File::Hold), so that nothing that happens in between goes unseen.
class Handover {
 public:
  virtual ~Handover() = default;
  // Whether nobody else can have written the file since the watch began; held is the
  // file as opened and held again. False when that cannot be told.
  virtual bool Untouched(File& held) = 0;
};

class File {
 public:
  virtual ~File() = default;
  // Writes all of size bytes; error "write <path>: ...".
  virtual vesk::Status Write(const void* data, size_t size) = 0;
  // Reads up to size bytes; 0 at the end; error "read <path>: ...".
  virtual vesk::Result<size_t> Read(void* data, size_t size) = 0;
  // The open file's id; error "stat <path>: ...".
  virtual vesk::Result<FileId> Id() = 0;

  // Of a file from CreateForWrite: whether nobody else can have written it since it was
  // created. Windows: always (the handle shares no writing). Linux: while the write lease
  // taken at creation stands (any other open of the file breaks it; a file whose lease
  // could not be had never counts as written alone).
  virtual bool WrittenAlone() = 0;
  // Of a file from CreateForWrite, right before it closes: the watch over the moment until
  // the file is held again. Null when no watch can be set (then nothing counts as
  // untouched).
  virtual std::unique_ptr<Handover> BeginHandover() = 0;

  // Of a file from OpenForRead: keeps everybody else from writing the file until this
  // object is gone. Windows: nothing more to do (the handle shares neither writing nor
  // deletion). Linux: a read lease; when another process opens the file for writing while
  // it is held, the process ends at once with the fatal line "<path>: opened for writing
  // by another process" (the other open waits until then). Error "lease <path>: ..." when
  // somebody has the file open for writing already; a file system or an owner that grants
  // no lease leaves the file unheld and is no error.
  virtual vesk::Status Hold() = 0;
};

// Creates or truncates path for reading and writing (permission 0666 before the umask;
// on Windows a normal, not read-only file). Windows: the handle shares reading only.
// Linux: under a write lease where one can be had. Error "open <path>: ...".
vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path);
// Opens path read-only. Windows: sharing reading only, so that nobody opens it to write or
// delete it while it is open (and the open fails while somebody has). Error
// "open <path>: ...".
vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path);

}  // namespace download
