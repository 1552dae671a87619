// Placeholder until the download is built.
#include "vesk-updater/download/download.h"

namespace download {

bool Verbose = false;

vesk::Result<std::string> FromURL(const std::string&, const std::string&) { return vesk::Fail("not built yet"); }
vesk::Status VerifyChecksum(const std::string&, const std::string&) { return vesk::Fail("not built yet"); }

}  // namespace download
