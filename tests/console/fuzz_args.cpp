// Fuzzes the console's command line: the input is split at NUL bytes into the words after
// the program name (an empty input is a process started with no argument vector at all),
// the whole tree runs in-process with recording handlers, and the outcome is checked for
// the invariants every run keeps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesk-adm-cli/cmd/cmd.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct Outcome {
  vesk::Status status;
  std::string out, err;
  int calls = 0;
  std::string file, username;
};

Outcome RunOnce(const std::vector<std::string>& words) {
  Outcome o;
  cmd::Handlers h{[&o] { ++o.calls; }, [&o] { ++o.calls; }};
  cli::BufferOutput out;
  o.status = cmd::Run(words, out, h);
  o.out = std::move(out.out);
  o.err = std::move(out.err);
  o.file = cmd::coreconfFile;
  o.username = cmd::unregUsername;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv;
  std::string cur;
  if (size > 0) argv.push_back("vesk-adm-cli");
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) argv.push_back(std::move(cur));
  if (argv.size() > 65) return 0;
  const std::vector<std::string> words = cmd::CommandWords(argv);

  cmd::appVersion = "0.0.1";
  Outcome a = RunOnce(words);
  Check(a.calls <= 1);
  if (!a.status) {
    // Errors are reported on the error stream first, then left to the caller.
    Check(a.calls == 0 && a.out.empty());
    Check(StartsWith(a.err, "Error: " + a.status.error().message + "\n"));
  } else if (a.calls == 0) {
    // Help, the version line, or the unknown-help-topic report; never silence.
    Check(!a.out.empty() != !a.err.empty());
    Check(a.err.empty() || StartsWith(a.err, "Unknown help topic ["));
  } else {
    Check(a.out.empty() && a.err.empty());
  }
  // A run leaves nothing behind that changes the next one.
  Outcome b = RunOnce(words);
  Check(a.status.has_value() == b.status.has_value() && a.out == b.out && a.err == b.err && a.calls == b.calls &&
        a.file == b.file && a.username == b.username);
  return 0;
}
