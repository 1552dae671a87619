// vesk-updater: brings the installation in the working directory up to a release package.
#include <exception>

#include "common/env.h"
#include "common/process.h"
#include "common/stdio.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/flags/flags.h"
#include "vesk-updater/log/log.h"
#include "vesk-updater/platform/platform.h"
#include "vesk-updater/run.h"
#include "vesk-updater/serviceconfig/serviceconfig.h"
#include "vesk-updater/zip/zip.h"

// The run-wide service settings, set once at start-up.
static serviceconfig::ServiceConfig currentConfig;

// An exception that escapes the boundary below (one thrown by the entry's conversion of
// the arguments before ProgramMain runs, or on a thread with no boundary of its own) still
// ends the process with its one log line and status 1, not through the system's abort.
static const bool exitOnUncaught = (vesk::logging::ExitOnUncaughtException(), true);

static int UpdaterMain(std::vector<std::string>& args) {
  currentConfig = serviceconfig::Load();
  vesk::logging::UseLogWriter();

  const std::string program = args.empty() ? std::string() : args[0];
  const std::string absWd = vesk::WorkingDirectory().value_or("");

  vesk::flags::FlagSet fs(program);
  std::string* url = fs.String("url", "", "https://updates.example.com/brask-apiclient_platform-1.2.3.zip (Required)");
  std::string* client = fs.String("client", "", "2.5.0 (Windows;r1742) (Required)");
  std::string* checksum = fs.String("checksum", "", "package sha256 sum (Required)");
  std::string* installdir =
      fs.String("installdir", absWd, "directory where to unzip archive,default to directory where updater is located");
  fs.String("service", "vesk-core", "VESK service name");
  fs.String("exe", currentConfig.AppName, "Client app name to be killed before update extraction");
  bool* verbose = fs.Bool("verbose", false, "..what do you think it will do");
  bool* version = fs.Bool("version", false, "display version");

  if (fs.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())) != vesk::flags::FlagSet::Result::kOk)
    return 2;

  if (*verbose) {
    download::Verbose = true;
    platform::Verbose = true;
  }

  if (*version) {
    vesk::WriteStdout(program + " version " + currentConfig.Version + "\n");
    return 0;
  }

  const std::pair<const char*, const std::string*> required[] = {
      {"url", url}, {"client", client}, {"checksum", checksum}};
  for (const auto& [key, value] : required) {
    if (!value->empty()) continue;
    vesk::WriteStdout("Usage:\n " + program + "\n");
    fs.PrintDefaults();
    vesk::WriteStdout(std::string("\nError: Missing required flag ") + key + " please read usage\n");
    return 1;
  }

  RunUpdate(RunOptions{*url, *checksum, *installdir, *verbose, absWd}, currentConfig);
  return 0;
}

// The program's exception boundary: what the standard library throws on the main thread
// (std::bad_alloc when the 2 GiB address space is exhausted, std::length_error, a
// std::system_error) becomes the run's one fatal line and status 1, after the stack has
// been unwound and its memory freed.
int vesk::ProgramMain(std::vector<std::string>& args) {
  try {
    return UpdaterMain(args);
  } catch (...) {
    vesk::logging::FatalException(std::current_exception());
  }
}
