#pragma once
// What differs between platforms in getting the private Python: which file the mirror serves, and
// how that file is turned into an installation.

#include <string>
#include <string_view>
#include <vector>

namespace vellumo {

struct InstallerLayout {
    std::string fileName;  // the installer's name in the cache folder and on the mirror
    std::string url;       // where the mirror serves it
};

InstallerLayout installerLayout(std::string_view mirrorBase, std::string_view version);

struct InstallCommand {
    std::string program;
    std::vector<std::string> args;
};

// The command that installs `installer` into `installDir` silently, for the current user only.
InstallCommand installCommand(const std::string& installer, const std::string& installDir);

// The interpreter's file name, for the messages that name it.
extern const char* const kInterpreterFileName;

}  // namespace vellumo
