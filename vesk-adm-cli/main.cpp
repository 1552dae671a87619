#include "common/process.h"
#include "vesk-adm-cli/cmd/cmd.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  cmd::Execute("0.0.1", cmd::CommandWords(args));
  return 0;
}
