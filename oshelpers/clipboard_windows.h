#pragma once
// The PowerShell runner behind the Windows clipboard functions, open to the Windows tests.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

// A stuck PowerShell (a clipboard owner that never answers) must not hold a recognition forever;
// a cold start with Windows Forms takes seconds, never near this.
inline constexpr std::chrono::seconds kPowershellTimeLimit{60};

struct PowershellRun {
    std::string output;  // standard output and standard error together, in the order written
    MaybeError error;    // the start error, "exit status N", or the time limit
};

// powershell.exe from PATH with -NoProfile -STA -ExecutionPolicy Bypass -Command <script>, hidden,
// standard input from the null device. Killed with its children once `limit` has passed.
PowershellRun powershellSTA(std::string_view script, std::chrono::milliseconds limit = kPowershellTimeLimit);

}  // namespace vellumo
