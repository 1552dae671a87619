// A stand-in for the console's command line, for tests of the account commands:
//   coreconf-driver list-users [--file F]
//   coreconf-driver unreg --username N [--file F]
// (also --file=F and --username=N). It sets the run-wide values and calls the handler.
#include <string>
#include <vector>

#include "common/process.h"
#include "vesk-adm-cli/cmd/cmd.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  auto usage = [] {
    vesk::WriteStderr("usage: coreconf-driver list-users|unreg [--username N] [--file F]\n");
    return 2;
  };
  if (args.size() < 2) return usage();
  const std::string command = args[1];
  bool haveUsername = false;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string word = args[i];
    std::string* target = nullptr;
    std::string name = word.substr(0, word.find('='));
    if (name == "--file") target = &cmd::coreconfFile;
    if (name == "--username") target = &cmd::unregUsername, haveUsername = true;
    if (!target) return usage();
    if (word.find('=') != std::string::npos) {
      *target = word.substr(word.find('=') + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return usage();
    }
  }
  if (command == "list-users") {
    cmd::listUsers();
    return 0;
  }
  if (command == "unreg" && haveUsername) {
    cmd::unregUser();
    return 0;
  }
  return usage();
}
