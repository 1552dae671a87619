#include <windows.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"
#include "common/wide.h"

// Arguments arrive as UTF-16 and are carried as UTF-8 inside the program.
int wmain(int argc, wchar_t** argv) {
  vesk::InitStdio();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(vesk::Narrow(argv[i]));
  const int status = vesk::ProgramMain(args);
  vesk::RestoreStdio();
  return status;
}
