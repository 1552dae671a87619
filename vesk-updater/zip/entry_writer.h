// Writing what an entry makes: a regular file with its content and metadata (through the
// open file), and the metadata of directories and links.
//
// Threads: WriteFile runs on the workers, several at once, each with its own EntryReader
// and on a path no other thread is working on. Metadata runs on the extractor's calling
// thread alone (links in the first pass, directories in the final pass). The FileSystem
// is shared; the calls made are ones the layer serves on many threads at once.
#pragma once

#include <string>

#include "common/error.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/entry_reader.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/job.h"

namespace zip {

class EntryWriter {
 public:
  explicit EntryWriter(FileSystem& fs) : fs_(fs) {}

  // A regular file, on a worker: whatever is at its path is replaced.
  vesk::Status WriteFile(const Job& job, EntryReader& r);
  // The metadata of a directory or a link made on the calling thread.
  vesk::Status Metadata(const Entry& e, const std::string& path, KindBits kb);

 private:
  FileSystem& fs_;
};

}  // namespace zip
