// What both systems' file replacements share: writing the new content.
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf {

bool FileReplacement::Write(std::string_view bytes) {
  if (writeFailed_) return false;
  if (!vesk::WriteAll(Native(), bytes.data(), bytes.size())) {
    writeError_ = vesk::LastOsError("write", Path());
    writeFailed_ = true;
    return false;
  }
  return true;
}

}  // namespace coreconf
