// The two file uses of the download: a destination created or truncated for writing,
// and a source opened read-only. Errors read "<op> <path>: <system reason>".
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace download {

class File {
 public:
  virtual ~File() = default;
  // Writes all of size bytes; error "write <path>: ...".
  virtual vesk::Status Write(const void* data, size_t size) = 0;
  // Reads up to size bytes; 0 at the end; error "read <path>: ...".
  virtual vesk::Result<size_t> Read(void* data, size_t size) = 0;
};

// Creates or truncates path for reading and writing (permission 0666 before the umask;
// on Windows a normal, not read-only file). Error "open <path>: ...".
vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path);
// Opens path read-only. Error "open <path>: ...".
vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path);

}  // namespace download
