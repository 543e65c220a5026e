#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "oshelpers/update_launch.h"
#include "oshelpers/wide_windows.h"

namespace vellumo {

const std::string_view kUpdateInstallerName = "vellumo-client-amd64-installer.exe";
const std::string_view kUpdateScriptName = "run_vellumo_installer.bat";
const std::string_view kUpdatePlatform = "windows-amd64";

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

namespace {

constexpr int kNameAttempts = 10000;
constexpr std::string_view kUpdateLockName = "run_vellumo_installer.lock";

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

std::string updateScriptText(std::string_view installerPath, std::string_view scriptPath, long) {
    // Until the client has ended (at most kUpdateWaitSeconds) the installer waits: it would find
    // the client's files in use. The client holds the lock file beside the script open without
    // sharing until its process ends, so the script waits until `type` can read it. (A process id
    // would need tasklist, whose output is localised, a stub under Wine, and may name a newer
    // process that got the same id.) A missing lock waits for nothing. System programs by full
    // path: cmd looks for a bare name in the script's own folder first.
    const auto waitFor = [](const std::string& lock) {
        return fmt::format(
            "@echo off\r\n"
            "set /a n=0\r\n"
            ":wait\r\n"
            "if not exist \"{0}\" goto run\r\n"
            "type \"{0}\" >NUL 2>NUL\r\n"
            "if not errorlevel 1 goto run\r\n"
            "set /a n+=1\r\n"
            "if %n% GEQ {1} goto run\r\n"
            "\"%SystemRoot%\\System32\\timeout.exe\" /t 1 /nobreak > NUL\r\n"
            "goto wait\r\n"
            ":run\r\n"
            "del \"{0}\" 2>NUL\r\n",
            lock, kUpdateWaitSeconds);
    };
    // cmd decodes a batch file in the console's code page, not UTF-8, so a path with letters
    // outside ASCII (a Chinese user name in the app-data folder) would name a file that does not
    // exist. Such a script names nothing but itself: the installer beside it is reached through
    // the script's own folder (%~dp0) and the script through its own path (%~f0), both of which
    // cmd takes from the UTF-16 it was started with.
    // The lock is always beside the script.
    const std::string lock = isAscii(scriptPath)
                                 ? batchEscaped(joinPath(dirName(std::string(scriptPath)), kUpdateLockName))
                                 : "%~dp0" + std::string(kUpdateLockName);
    const bool beside = dirName(std::string(installerPath)) == dirName(std::string(scriptPath));
    const std::string installerName = baseName(std::string(installerPath));
    if ((!isAscii(installerPath) || !isAscii(scriptPath)) && beside && isAscii(installerName)) {
        return waitFor(lock) + fmt::format(
                          "start \"\" \"%~dp0{}\" /S\r\n"
                          "(goto) 2>nul & del \"%~f0\"\r\n",
                          batchEscaped(installerName));
    }
    return waitFor(lock) + fmt::format(
                      "start \"\" \"{}\" /S\r\n"
                      "(goto) 2>nul & del \"{}\"\r\n",
                      batchEscaped(installerPath), batchEscaped(scriptPath));
}

// Windows runs programs from any folder the user can write.
MaybeError checkProgramsCanRunIn(const std::string&) { return std::nullopt; }

Result<std::string> writeUpdateScript(const std::string& dir, std::string_view installerPath, long clientPid) {
    // Held, never closed: the system releases it when this process ends, which is what the
    // script waits for. A second update attempt of the same run keeps the first hold.
    static std::mutex lockMu;
    static std::string lockHeld;
    const std::string lock = joinPath(dir, kUpdateLockName);
    {
        std::lock_guard guard(lockMu);
        if (lockHeld != lock) {
            HANDLE h = CreateFileW(toWide(lock).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
            if (h == INVALID_HANDLE_VALUE) return Error(fmt::format("open {}: {}", lock, systemErrorText(GetLastError())));
            lockHeld = lock;
        }
    }
    const std::string path = joinPath(dir, kUpdateScriptName);
    const std::string text = updateScriptText(installerPath, path, clientPid);
    OwnedHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!h) return Error(fmt::format("open {}: {}", path, systemErrorText(GetLastError())));
    DWORD written = 0;
    if (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
        return Error(fmt::format("write {}: {}", path, systemErrorText(GetLastError())));
    if (!CloseHandle(h.release())) return Error(fmt::format("close {}: {}", path, systemErrorText(GetLastError())));
    return path;
}

MaybeError startUpdateScript(const std::string& scriptPath, const HeldFile& installer) {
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

    // The checked installer's handle (read sharing only) goes to cmd and nothing else: while cmd
    // runs, until it has started the installer, nobody can change, replace or rename the file.
    HANDLE held = reinterpret_cast<HANDLE>(installer.nativeHandle());
    if (!SetHandleInformation(held, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return Error(fmt::format("exec cmd: {}", systemErrorText(GetLastError())));
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::string listBuffer(listSize, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &held, sizeof held, nullptr, nullptr)) {
        SetHandleInformation(held, HANDLE_FLAG_INHERIT, 0);
        return Error(fmt::format("exec cmd: {}", systemErrorText(GetLastError())));
    }

    // Standard input stays cmd's own console: `timeout` gives up at once on a redirected one.
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    // The client may itself run in a job that ends its processes when it closes; the script has to
    // outlive the client, so it leaves the job where the job allows that.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
    BOOL ok = CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, folder.c_str(),
                             &si.StartupInfo, &pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
        flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
        ok = CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, folder.c_str(),
                            &si.StartupInfo, &pi);
    }
    const DWORD startError = GetLastError();
    DeleteProcThreadAttributeList(list);
    SetHandleInformation(held, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return Error(fmt::format("exec cmd: {}", systemErrorText(startError)));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

}  // namespace vellumo
