// The official Python installer on Windows: where the mirror keeps it and the silent install.
#include "pyruntime/installer_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo {
namespace {

// The address is built from the mirror, "python", the version and the file name, so the version
// occurs twice: as a folder and inside the name.
TEST(InstallerLayoutWindows, OfficialInstallerFromTheMirrorsReleaseFolder) {
    const InstallerLayout layout = installerLayout("https://mirror.example/python-releases", "3.12.10");
    EXPECT_EQ(layout.fileName, "python-3.12.10-amd64.exe");
    EXPECT_EQ(layout.url, "https://mirror.example/python-releases/python/3.12.10/python-3.12.10-amd64.exe");
    EXPECT_STREQ(kInterpreterFileName, "python.exe");
}

// The target path contains a space and non-ASCII characters, yet stays one argument without added
// quotes. Comparing the whole vector also fixes the number and order of the options.
TEST(InstallerLayoutWindows, SilentPerUserInstallIntoTheTargetFolder) {
    const std::string target = "C:\\Users\\李 雷\\AppData\\Local\\Programs\\Python\\Python312";
    const InstallCommand cmd = installCommand("C:\\Temp\\vellumo-client\\python-3.12.10-amd64.exe", target);
    EXPECT_EQ(cmd.program, "C:\\Temp\\vellumo-client\\python-3.12.10-amd64.exe");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"/quiet", "InstallAllUsers=0", "PrependPath=0", "Include_launcher=0",
                                                  "Include_test=0", "Include_pip=1", "SimpleInstall=1",
                                                  "TargetDir=" + target}));
}

}  // namespace
}  // namespace vellumo
