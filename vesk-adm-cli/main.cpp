#include "common/console.h"
#include "vesk-adm-cli/cmd/cmd.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  cmd::Execute("0.0.1", std::vector<std::string>(args.begin() + 1, args.end()));
  return 0;
}
