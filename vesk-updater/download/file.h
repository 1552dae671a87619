// The two file uses of the download: a destination created or truncated for writing,
// and a source opened read-only. Errors read "<op> <path>: <system reason>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace download {

// What tells one file from another, with its size: device and inode (Windows: volume serial
// number and file index). Two handles with equal ids are on the same file at the same size.
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  bool operator==(const FileId&) const = default;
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
};

// Creates or truncates path for reading and writing (permission 0666 before the umask;
// on Windows a normal, not read-only file). Error "open <path>: ...".
vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path);
// Opens path read-only. Error "open <path>: ...".
vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path);

}  // namespace download
