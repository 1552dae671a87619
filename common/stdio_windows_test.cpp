// The console's output code page: UTF-8 while the program runs, the console's own again
// afterwards (the code page belongs to the console, which outlives the program).
#include <windows.h>

#include <gtest/gtest.h>

#include "common/stdio.h"

namespace vesk {
namespace {

TEST(ConsoleCodePage, GivenBackAfterTheRun) {
  // A process can have a console that does not answer (wine's, for a program started from
  // a Unix pipe): give it up for a new one.
  if (GetConsoleOutputCP() == 0 && !AllocConsole() && !(FreeConsole() && AllocConsole()))
    GTEST_SKIP() << "no console to be had here (AllocConsole: error " << GetLastError() << ")";
  const UINT before = GetConsoleOutputCP();
  if (!SetConsoleOutputCP(850)) GTEST_SKIP() << "this console takes no code page (error " << GetLastError() << ")";
  InitStdio();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  RestoreStdio();
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
  RestoreStdio();  // once only: a second call changes nothing
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
  SetConsoleOutputCP(before);
}

}  // namespace
}  // namespace vesk
