#include "vesk-updater/run.h"

#include <utility>

#include "common/file.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/download/url.h"
#include "vesk-updater/log/log.h"
#include "vesk-updater/platform/platform.h"
#include "vesk-updater/zip/zip.h"

std::string ArchiveFileName(const std::string& url) {
  // Taken from the URL as shown, so that a URL without a path ("http://user:pw@host:8080")
  // gives "user:xxxxx@host:8080": the password never reaches a file name, a log line or
  // an error text naming the file, nor the installation directory's listing.
  const std::string shown = download::Redact(url);
  const auto slash = shown.rfind('/');
  return slash == std::string::npos ? shown : shown.substr(slash + 1);
}

void RunUpdate(const RunOptions& opts, const serviceconfig::ServiceConfig& config) {
  // What an earlier run moved aside goes first, in an update run only: a run that only
  // prints its version or usage changes nothing on disk.
  zip::RemoveLeftovers();
  if (opts.verbose) vesk::logging::Line("running installer in " + opts.installdir + "\n");

  std::string fileName = ArchiveFileName(opts.url);
  if (opts.verbose) vesk::logging::Line("Filename " + fileName);

  // What a download leaves for the verification after it: its file and the digest of it.
  download::Downloaded downloaded;
  if (vesk::QueryPath(fileName) == vesk::PathState::kNotExist) {
    vesk::logging::JoinedLine({"update zip does not exist, must be downloaded first.."});
    auto got = download::FromURL(fileName, opts.url, &downloaded);
    if (!got) vesk::logging::Fatal("FATAL: " + got.error().message);
    fileName = *got;
  }

  // The package stays held from its verification to the end of the extraction: nobody
  // else writes the bytes that were verified before they are installed.
  download::Verified verified;
  if (auto ok = download::VerifyChecksum(fileName, opts.checksum, &downloaded)) {
    verified = std::move(*ok);
  } else {
    vesk::logging::Line("File exists but checksum is invalid. re-downloading file from " + download::Redact(opts.url) +
                 " => " + fileName + "\n");
    auto got = download::FromURL(fileName, opts.url, &downloaded);
    if (!got) vesk::logging::Fatal("FATAL: " + got.error().message);
    fileName = *got;
    vesk::logging::Line("Download successful");
    auto again = download::VerifyChecksum(fileName, opts.checksum, &downloaded);
    if (!again) vesk::logging::Fatal(again.error().message);
    verified = std::move(*again);
  }

  platform::KillProcessByName(config.AppName);
  platform::StopService(config.ServiceName);

  auto extractor = zip::Extractor::Open(fileName, ".");
  if (!extractor) vesk::logging::Fatal(extractor.error().message);
  (*extractor)->RegisterDecompressor(zip::kMethodDeflate, zip::Deflate());
  if (opts.verbose) {
    vesk::logging::Line("Extracting " + fileName);
    vesk::logging::Line("Extracting to " + opts.workingDirectory);
  }
  zip::CancelToken never;
  if (auto done = (*extractor)->Extract(never); !done) vesk::logging::Fatal(done.error().message);
  verified.Release();

  platform::StartService(config.ServiceName);
  (void)(*extractor)->Close();
}
