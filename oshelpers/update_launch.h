#pragma once
// The platform half of installing a downloaded update: where the installer is saved, the small
// script that runs it silently a few seconds after the client has quit, and starting that script
// so it outlives the client. update_launch_windows.cpp (cmd batch script) and
// update_launch_posix.cpp (sh script) implement it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

// The installer's name on the update site: Windows "vellumo-client-amd64-installer.exe",
// Linux "vellumo-client-x86_64-installer.run".
extern const std::string_view kUpdateInstallerName;
// The script's file name in the temporary folder: "run_vellumo_installer.bat" / ".sh".
extern const std::string_view kUpdateScriptName;

// A new installer file "vellumo-update-<random>.exe" (Linux ".run", mode 0700) in `dir`, created
// exclusively: an existing file is never reused. Returns its full path.
Result<std::string> createUpdateInstallerFile(const std::string& dir);

// The script's whole text for `installerPath`, deleting `scriptPath` when done. Windows: the four
// lines with CR LF, % in paths escaped for cmd. Linux: sleep 3, the installer with --silent, then
// the script removes itself; paths single-quoted for sh.
std::string updateScriptText(std::string_view installerPath, std::string_view scriptPath);

// Writes the script into `dir` (replacing an old one) and returns its path.
Result<std::string> writeUpdateScript(const std::string& dir, std::string_view installerPath);

// Starts the script detached, hidden, without waiting: Windows "cmd /C <script>" with
// CREATE_NO_WINDOW, outside the client's Job Object, standard input not redirected; Linux "sh
// <script>" in a session of its own. It outlives the client.
MaybeError startUpdateScript(const std::string& scriptPath);

}  // namespace vellumo
