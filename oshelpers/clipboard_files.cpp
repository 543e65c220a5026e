// Where saved clipboard images go, on every platform.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/fs_path.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/clipboard.h"

namespace vellumo {

namespace {

constexpr int kNameTries = 1000;

// True when the file was made; an error other than "exists" ends the search.
Result<bool> createExclusive(const std::filesystem::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
        return Error(fmt::format("create {}: {}", utf8Path(path), std::system_category().message(static_cast<int>(code))));
    }
    CloseHandle(h);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return Error(fmt::format("create {}: {}", utf8Path(path), std::strerror(errno)));
    }
    ::close(fd);
#endif
    return true;
}

}  // namespace

Result<std::string> clipboardDir() {
    const std::filesystem::path dir = fsPath(appDataDir()) / "clipboard";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", utf8Path(dir), ec.message()));
    return utf8Path(dir);
}

Result<std::string> createClipboardFile(const std::string& dir, long long nanos) {
    // Two saves in one clock tick would pick the same name: the later takes the next free number.
    for (int i = 0; i < kNameTries; ++i) {
        const std::filesystem::path path = fsPath(dir) / fmt::format("clipboard_{}.png", nanos + i);
        auto made = createExclusive(path);
        if (!made) return made.error();
        if (made.value()) return utf8Path(path);
    }
    return Error(fmt::format("create clipboard_{}.png in {}: every name taken", nanos, dir));
}

}  // namespace vellumo
