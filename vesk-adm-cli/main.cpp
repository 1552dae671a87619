#include "common/process.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/version.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  cmd::Execute(VESK_ADM_CLI_VERSION, cmd::CommandWords(args));
  return 0;
}
