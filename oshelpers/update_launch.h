#pragma once
// The platform half of installing a downloaded update: where the installer is saved, the small
// script that runs it silently a few seconds after the client has quit, and starting that script
// so it outlives the client. update_launch_windows.cpp (cmd batch script) and
// update_launch_posix.cpp (sh script) implement it.

#include <string>
#include <string_view>

#include "base/error.h"
#include "oshelpers/held_file.h"

namespace vellumo {

// The installer's name on the update site: Windows "vellumo-client-amd64-installer.exe",
// Linux "vellumo-client-x86_64-installer.run".
extern const std::string_view kUpdateInstallerName;
// The script's file name beside the installer: "run_vellumo_installer.bat" / ".sh".
extern const std::string_view kUpdateScriptName;
// The platform a release manifest names: "windows-amd64" / "linux-x86_64".
extern const std::string_view kUpdatePlatform;
// How long the script waits for the client to end before it starts the installer anyway.
inline constexpr int kUpdateWaitSeconds = 60;

// This process's id, the one the script waits for.
long currentProcessId();

// A new installer file "vellumo-update-<random>.exe" (Linux ".run", mode 0700) in `dir`, created
// exclusively: an existing file is never reused. Returns its full path.
Result<std::string> createUpdateInstallerFile(const std::string& dir);

// The script's whole text for `installerPath`, deleting `scriptPath` when done. It first waits
// until the client has ended, at most kUpdateWaitSeconds: an installer must not replace the files
// of a client still running. Windows: until the lock file beside the script, which
// writeUpdateScript holds for the rest of this process, can be opened; CR LF lines, system
// programs by full path, % in paths escaped for cmd. Linux: until the process `clientPid` has
// ended; then the installer with --silent, run from descriptor 3 (the file the client checked,
// handed over open), then the script removes itself; paths single-quoted for sh.
std::string updateScriptText(std::string_view installerPath, std::string_view scriptPath, long clientPid);

// Whether a program saved in `dir` may be run: Linux refuses it on a file system mounted noexec,
// and the installer would then fail after the client has quit, unseen.
MaybeError checkProgramsCanRunIn(const std::string& dir);

// Writes the script into `dir` (replacing an old one) and returns its path.
Result<std::string> writeUpdateScript(const std::string& dir, std::string_view installerPath, long clientPid);

// Starts the script detached, hidden, without waiting: Windows "cmd /C <script>" with
// CREATE_NO_WINDOW, outside the client's Job Object, standard input not redirected; Linux "sh
// <script>" in a session of its own. It outlives the client. `installer` goes with it open, so
// the file checked is the file run: Linux as the script's descriptor 3; Windows inherited by cmd,
// whose handle allows no writing, renaming or deleting until the installer has been started.
MaybeError startUpdateScript(const std::string& scriptPath, const HeldFile& installer);

}  // namespace vellumo
