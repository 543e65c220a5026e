/*
 * Finds the per-user folders from environment variables, read afresh on every call, with fallbacks
 * behind them; appDataDir() builds on localAppDataDir(), which turns to homeDir() when its own
 * variables give nothing.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "oshelpers/app_paths.h"

namespace vellumo {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from getenv()'s null, so unset and empty look alike to
    // callers.
    return v ? v : "";
}
}  // namespace

Result<std::string> homeDir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    // The entry lives in storage getpwuid() may reuse, hence the copy.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return Error("$HOME is not defined");
}

Result<std::string> localAppDataDir() {
    if (std::string v = env("LOCALAPPDATA"); !v.empty()) return v;
    if (std::string v = env("XDG_DATA_HOME"); !v.empty()) return v;
    auto home = homeDir();
    if (!home) return home.error();
    return (std::filesystem::path(home.value()) / ".local" / "share").string();
}

std::string appDataDir() {
    auto base = localAppDataDir();
    const std::filesystem::path dir =
        base ? std::filesystem::path(base.value()) / "VellumoClient"
             : std::filesystem::path("AppData") / "Local" / "VellumoClient";
    std::error_code ignored;
    // The error_code overload reports failure without throwing.
    std::filesystem::create_directories(dir, ignored);
    return dir.string();
}

std::string tempDir() {
    std::string t = env("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

}  // namespace vellumo
