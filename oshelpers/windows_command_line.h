#pragma once
// How a Windows program receives its arguments: one command line that the C runtime's start-up code
// (and CommandLineToArgvW) splits again. Pure text work, so it is built and tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace vellumo {

// One piece written by the C-runtime convention: an empty piece becomes "", a piece holding a space
// or tab is enclosed in double quotes, a double quote gets a backslash in front with the backslashes
// directly before it doubled, and in an enclosed piece the backslashes at its end are doubled too.
// Anything else is left as it is; UTF-8 passes through untouched.
std::string windowsQuoteArg(std::string_view piece);

// The program followed by its arguments, each quoted as above, separated by single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vellumo
