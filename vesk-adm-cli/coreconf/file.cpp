// What both systems' file replacements share: writing the new content.
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf {

bool FileReplacement::Write(std::string_view bytes) {
  if (write_failed_) return false;
  if (!vesk::WriteAll(Native(), bytes.data(), bytes.size())) {
    write_error_ = vesk::LastOsError("write", Path());
    write_failed_ = true;
    return false;
  }
  return true;
}

}  // namespace coreconf
