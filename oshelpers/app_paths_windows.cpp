#include "oshelpers/app_paths.h"

#include <filesystem>
#include <system_error>

#include "oshelpers/wide_windows.h"

#include <shlobj.h>

namespace vellumo {

namespace {

std::string envUtf8(std::string_view name) { return environmentVariable(name).value_or(""); }

std::string joinPath(std::string base, std::string_view rest) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += rest;
    return base;
}

}  // namespace

Result<std::string> homeDir() {
    if (std::string home = envUtf8("USERPROFILE"); !home.empty()) return home;
    // A process started with an emptied environment still has a profile.
    PWSTR profile = nullptr;
    std::string home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &profile)) && profile)
        home = fromWide(profile);
    CoTaskMemFree(profile);
    if (!home.empty()) return home;
    return Error("%USERPROFILE% is not defined");
}

Result<std::string> localAppDataDir() {
    if (std::string dir = envUtf8("LOCALAPPDATA"); !dir.empty()) return dir;
    auto home = homeDir();
    if (!home) return home.error();
    return joinPath(home.value(), "AppData\\Local");
}

std::string appDataDir() {
    // With no home folder at all the path stays relative, taken against the current folder.
    const std::string dir = joinPath(localAppDataDir().valueOr("AppData\\Local"), "VellumoClient");
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(toWide(dir)), ignored);
    return dir;
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    std::wstring dir = n > 0 && n <= MAX_PATH + 1 ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\Temp\\");
    // No trailing separator, as for every other folder here, except on a drive root ("C:\").
    if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return fromWide(dir);
}

}  // namespace vellumo
