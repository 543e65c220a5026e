#include <windows.h>

#include <fmt/format.h>

#include <filesystem>

#include "oshelpers/app_paths.h"
#include "oshelpers/held_file.h"
#include "oshelpers/wide_windows.h"

namespace vellumo {

namespace {
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

Result<HeldFile> HeldFile::open(const std::string& path) {
    // Read sharing only: while held, no process can write, replace, rename or delete the file, yet
    // the installer itself can still be started from it.
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(fmt::format("open {}: {}", path, systemErrorText(GetLastError())));
    HeldFile f;
    f.path_ = path;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(asHandle(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
}

MaybeError HeldFile::readAll(const std::function<void(std::string_view)>& sink) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(asHandle(handle_), zero, nullptr, FILE_BEGIN))
        return Error(fmt::format("read {}: {}", path_, systemErrorText(GetLastError())));
    char buf[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(asHandle(handle_), buf, sizeof buf, &n, nullptr))
            return Error(fmt::format("read {}: {}", path_, systemErrorText(GetLastError())));
        if (n == 0) return std::nullopt;
        sink(std::string_view(buf, n));
    }
}

std::int64_t HeldFile::size() const {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(asHandle(handle_), &s)) return -1;
    return s.QuadPart;
}

// The file cannot change under its name while held, so the name itself is safe to hand on.
std::string HeldFile::pathForChild() const { return path_; }

// The local app-data folder is the user's own (its access list admits only the user and the system).
Result<std::string> privateDataDir(std::string_view name) {
    const std::string dir = appDataDir() + "\\" + std::string(name);
    if (!CreateDirectoryW(toWide(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Error(fmt::format("mkdir {}: {}", dir, systemErrorText(GetLastError())));
    return dir;
}

}  // namespace vellumo
