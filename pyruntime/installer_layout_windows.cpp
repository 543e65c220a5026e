/*
 * Builds the Windows installer's file name and address for one Python version, and the command
 * line that later runs that file unattended.
 */
#include <fmt/format.h>

#include "pyruntime/installer_layout.h"

namespace vellumo {

const char* const kInterpreterFileName = "python.exe";

// The official 64-bit installer, from a mirror that keeps python.org's release layout.
InstallerLayout installerLayout(std::string_view mirrorBase, std::string_view version) {
    std::string file = fmt::format("python-{}-amd64.exe", version);
    std::string url = fmt::format("{}/python/{}/{}", mirrorBase, version, file);
    return {std::move(file), std::move(url)};
}

InstallCommand installCommand(const std::string& installer, const std::string& installDir) {
    // The installer is itself the program to run; PrependPath=0 leaves the user's PATH alone and
    // Include_pip=1 brings pip along.
    return {installer,
            {"/quiet", "InstallAllUsers=0", "PrependPath=0", "Include_launcher=0", "Include_test=0", "Include_pip=1",
             "SimpleInstall=1", "TargetDir=" + installDir}};
}

}  // namespace vellumo
