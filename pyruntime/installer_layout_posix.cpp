#include <fmt/format.h>

#include "pyruntime/installer_layout.h"

namespace vellumo {

const char* const kInterpreterFileName = "python3";

namespace {
// The release of the standalone CPython builds that carries 3.12.10.
constexpr std::string_view kStandaloneRelease = "20250409";
}  // namespace

// A standalone CPython build ("install_only": a relocatable tree under python/), from a mirror that
// keeps the builds' release layout.
InstallerLayout installerLayout(std::string_view mirrorBase, std::string_view version) {
    std::string file =
        fmt::format("cpython-{}+{}-x86_64-unknown-linux-gnu-install_only.tar.gz", version, kStandaloneRelease);
    std::string url = fmt::format("{}/{}/{}", mirrorBase, kStandaloneRelease, file);
    return {std::move(file), std::move(url)};
}

// The archive's top folder python/ becomes the installation folder.
InstallCommand installCommand(const std::string& installer, const std::string& installDir) {
    return {"tar", {"-xzf", installer, "-C", installDir, "--strip-components=1"}};
}

}  // namespace vellumo
