// The release package download and its SHA-256 check.
#pragma once

#include <string>

#include "common/error.h"

namespace download {

// Turns on the optional progress lines; set once by the command line before any call.
extern bool Verbose;

// Downloads url into fileName (created or truncated first). Returns fileName, or the
// transfer error after writing the "Error while downloading" line. Fatal failures
// (file cannot be created, no response) end the process through the log. The bytes are
// digested as they are written; a download that ends without error leaves that digest for
// the next VerifyChecksum of fileName.
vesk::Result<std::string> FromURL(const std::string& fileName, const std::string& url);

// Compares the file's SHA-256 (64 lower-case hex digits) with expected, byte for byte.
// No error on a match; the error "Checksum mismatched" otherwise. Open and read failures
// end the process through the log. The file is opened either way; it is read unless the
// last download wrote this very file (same name, same file, same size), whose digest is
// then taken instead (once).
vesk::Status VerifyChecksum(const std::string& fileName, const std::string& expected);

}  // namespace download
