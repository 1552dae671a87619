// Windows command lines. A child process gets one string and splits it back into
// arguments by the rules CommandLineToArgvW implements; these functions build the string
// so that each argument comes back exactly as given. Pure code, tested on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument after the program name. Left alone unless it is empty or holds a blank, a
// tab or a double quote; then it is put in double quotes, each double quote inside is
// preceded by a backslash, backslashes right before a double quote are doubled, and
// backslashes at the end are doubled so that they do not escape the closing quote.
std::string QuoteArgument(std::string_view arg);

// The program name (the first element). Windows reads it up to the first blank or tab,
// or between double quotes with no escapes, so it is quoted only when empty or holding a
// blank or tab. A name cannot hold a double quote.
std::string QuoteProgramName(std::string_view name);

// The whole command line: the quoted program name and arguments separated by blanks.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace platform
