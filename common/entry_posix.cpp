#include <string>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"

int main(int argc, char** argv) {
  vesk::InitStdio();
  std::vector<std::string> args(argv, argv + argc);
  return vesk::ProgramMain(args);
}
