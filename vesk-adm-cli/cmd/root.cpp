// The root command, its persistent --file flag, and the program's Execute with its check
// for a start from the desktop shell.
#include <string_view>

#include "common/process.h"
#include "common/stdio.h"
#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd {

std::string appVersion;
std::string coreconfFile;

std::unique_ptr<cli::Command> newRootCmd(const Handlers& handlers) {
  auto root = std::make_unique<cli::Command>(
      "vesk-adm-cli", "vesk-adm-cli - Morvel Backup Client command line interface",
      "A simple tool that helps administrators\nto troubleshoot Morvel Backup Client installation issues");
  // The order matters: children are suggested in the order they were added.
  auto version = newVersionCmd(*root);
  root->AddCommand(newListUsersCmd(handlers));
  root->PersistentFlags().Text("file", &coreconfFile, "json file");
  root->AddCommand(newUnregCmd(handlers));
  root->AddCommand(std::move(version));
  return root;
}

vesk::Status Run(const std::vector<std::string>& args, cli::Output& out, const Handlers& handlers) {
  return newRootCmd(handlers)->Execute(args, out);
}

std::vector<std::string> CommandWords(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  return std::vector<std::string>(argv.begin() + 1, argv.end());
}

// Exact, case-sensitive comparison of the whole file name: a console started by a
// double-click has the shell itself as its parent.
bool StartedFromExplorer(const std::optional<std::string>& parentExeName) {
  return parentExeName && *parentExeName == "explorer.exe";
}

namespace {

void ExecuteUnguarded(const std::string& version, const std::vector<std::string>& args) {
  appVersion = version;
  if (StartedFromExplorer(vesk::ParentProcessName())) {
    vesk::WriteStderr(kExplorerText);
    vesk::SleepMilliseconds(5000);
    vesk::ExitNow(1);
  }
  cli::StdOutput out;
  if (auto st = Run(args, out, Handlers{listUsers, unregUser}); !st) {
    vesk::WriteStdout(st.error().message + "\n");
    vesk::ExitNow(1);
  }
}

}  // namespace

void ExitOnException(const std::exception_ptr& e) noexcept {
  // Memory may be exhausted: the line is formed on the stack, an exception text too long
  // for 1 KiB cut.
  vesk::WriteStdoutLineDirect("coreconf error: ", vesk::ExceptionText(e), 1024);
  vesk::ExitNow(1);
}

void Execute(const std::string& version, const std::vector<std::string>& args) {
  // Memory running out (only the document can be big enough) or any other exception ends
  // the run as its one error line. Unwinding first removes a temporary file a rewrite may
  // have begun, so the coreconf stays as it was.
  try {
    ExecuteUnguarded(version, args);
  } catch (...) {
    ExitOnException(std::current_exception());
  }
}

}  // namespace cmd
