// The update run: files earlier runs moved aside removed, package present and verified,
// client ended, service stopped, archive extracted over the working directory, service
// started.
#pragma once

#include <string>

#include "vesk-updater/serviceconfig/serviceconfig.h"

struct RunOptions {
  std::string url;
  std::string checksum;
  std::string installdir;
  bool verbose = false;
  std::string workingDirectory;  // absolute
};

// The archive file name: the text after the last "/" of the URL, taken verbatim except
// that a password of the URL's user-info reads "xxxxx".
std::string ArchiveFileName(const std::string& url);

// Returns when the update is complete; every failure that stops it ends the process.
void RunUpdate(const RunOptions& opts, const serviceconfig::ServiceConfig& config);
