#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "oshelpers/update_launch.h"
#include "oshelpers/wide_windows.h"

namespace vellumo {

const std::string_view kUpdateInstallerName = "vellumo-client-amd64-installer.exe";
const std::string_view kUpdateScriptName = "run_vellumo_installer.bat";

namespace {

constexpr int kNameAttempts = 10000;

std::string joinPath(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
    p += name;
    return p;
}

// cmd expands %NAME% everywhere in a batch line, inside quotes too; %% stands for one %.
std::string batchEscaped(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string baseName(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string dirName(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return ".";
    if (cut == 2 && path[1] == ':') return path.substr(0, 3);  // a drive's root keeps its separator
    return path.substr(0, cut);
}

}  // namespace

Result<std::string> createUpdateInstallerFile(const std::string& dir) {
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < kNameAttempts; ++i) {
        const std::string path = joinPath(dir, fmt::format("vellumo-update-{}.exe", static_cast<uint32_t>(random())));
        OwnedHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
        if (h) return path;
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
        return Error(fmt::format("open {}: {}", path, systemErrorText(err)));
    }
    return Error(fmt::format("open {}: no free name for vellumo-update-*.exe", dir));
}

std::string updateScriptText(std::string_view installerPath, std::string_view scriptPath) {
    // cmd decodes a batch file in the console's code page, not UTF-8, so a path with letters
    // outside ASCII (a Chinese user name in the temp folder) would name a file that does not
    // exist. Such a script names nothing but itself: the installer beside it is reached through
    // the script's own folder (%~dp0) and the script through its own path (%~f0), both of which
    // cmd takes from the UTF-16 it was started with.
    const bool beside = dirName(std::string(installerPath)) == dirName(std::string(scriptPath));
    const std::string installerName = baseName(std::string(installerPath));
    if ((!isAscii(installerPath) || !isAscii(scriptPath)) && beside && isAscii(installerName)) {
        return fmt::format(
            "@echo off\r\n"
            "timeout /t 3 /nobreak > NUL\r\n"
            "start \"\" \"%~dp0{}\" /S\r\n"
            "(goto) 2>nul & del \"%~f0\"\r\n",
            batchEscaped(installerName));
    }
    return fmt::format(
        "@echo off\r\n"
        "timeout /t 3 /nobreak > NUL\r\n"
        "start \"\" \"{}\" /S\r\n"
        "(goto) 2>nul & del \"{}\"\r\n",
        batchEscaped(installerPath), batchEscaped(scriptPath));
}

Result<std::string> writeUpdateScript(const std::string& dir, std::string_view installerPath) {
    const std::string path = joinPath(dir, kUpdateScriptName);
    const std::string text = updateScriptText(installerPath, path);
    OwnedHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!h) return Error(fmt::format("open {}: {}", path, systemErrorText(GetLastError())));
    DWORD written = 0;
    if (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
        return Error(fmt::format("write {}: {}", path, systemErrorText(GetLastError())));
    if (!CloseHandle(h.release())) return Error(fmt::format("close {}: {}", path, systemErrorText(GetLastError())));
    return path;
}

MaybeError startUpdateScript(const std::string& scriptPath) {
    // The system's own cmd, never one found on PATH.
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Error(fmt::format("exec cmd: {}", systemErrorText(GetLastError())));
    const std::wstring cmd = std::wstring(system, n) + L"\\cmd.exe";

    // cmd parses its /C text again, expanding %NAME% and splitting at & ( ) even in a quoted path,
    // so the path never goes there: cmd starts in the script's folder and is handed only the name,
    // which is always the fixed kUpdateScriptName.
    const std::wstring folder = toWide(dirName(scriptPath));
    std::wstring commandLine = L"\"" + cmd + L"\" /C \".\\" + toWide(baseName(scriptPath)) + L"\"";

    // Standard input stays cmd's own console: `timeout` gives up at once on a redirected one.
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // The client may itself run in a job that ends its processes when it closes; the script has to
    // outlive the client, so it leaves the job where the job allows that.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB;
    BOOL ok = CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, folder.c_str(),
                             &si, &pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
        flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
        ok = CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, folder.c_str(),
                            &si, &pi);
    }
    if (!ok) return Error(fmt::format("exec cmd: {}", systemErrorText(GetLastError())));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

}  // namespace vellumo
