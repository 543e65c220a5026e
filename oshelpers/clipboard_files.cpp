// Where saved clipboard images go, and their exclusively created files: shared by both platforms.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/clipboard.h"

#ifdef _WIN32
#include "oshelpers/wide_windows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellumo {

namespace {

// Each name tried in turn; a clash of 1000 names in a row means something else is wrong.
constexpr int kNameAttempts = 1000;

// Exists stays apart from Failed: createClipboardFile answers it with the next number, makeDirs by
// checking what holds the name.
enum class Created { Yes, Exists, Failed };

#ifdef _WIN32

Created createDir(const std::string& path, std::string& why) {
    if (CreateDirectoryW(toWide(path).c_str(), nullptr)) return Created::Yes;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return Created::Exists;
    why = systemErrorText(err);
    return Created::Failed;
}

Created createNewFile(const std::string& path, std::string& why) {
    // CREATE_NEW tests and creates in one step, so two savers racing for a name cannot both get
    // Yes.
    OwnedHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (h) return Created::Yes;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return Created::Exists;
    why = systemErrorText(err);
    return Created::Failed;
}

#else

Created createDir(const std::string& path, std::string& why) {
    // 0700 leaves the folder to its owner, and makeDirs creates missing parents through here with
    // the same mode.
    if (::mkdir(path.c_str(), 0700) == 0) return Created::Yes;
    if (errno == EEXIST) return Created::Exists;
    why = std::strerror(errno);
    return Created::Failed;
}

Created createNewFile(const std::string& path, std::string& why) {
    // O_EXCL makes a taken name fail with EEXIST, even a dangling symlink. The descriptor closes
    // at once, since the file only holds the name until the image is written by path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return Created::Yes;
    }
    if (errno == EEXIST) return Created::Exists;
    why = std::strerror(errno);
    return Created::Failed;
}

#endif

bool isDirectory(const std::string& path) {
    std::error_code ec;
    // A failed lookup counts as false rather than throwing; makeDirs then tries to create the
    // folder and reports that error.
    return std::filesystem::is_directory(fsPath(path), ec);
}

// The folder and its missing parents, each made 0755 where modes apply.
MaybeError makeDirs(const std::string& dir) {
    if (isDirectory(dir)) return std::nullopt;
    const std::filesystem::path p = fsPath(dir);
    // Parents come first, as one call makes one level: for /a/b/c with only /a present, b precedes
    // c. A root, being its own parent, and a relative name without a parent end the recursion.
    if (p.has_parent_path() && p.parent_path() != p && !p.parent_path().empty()) {
        if (auto err = makeDirs(utf8Path(p.parent_path()))) return err;
    }
    std::string why;
    switch (createDir(dir, why)) {
        case Created::Yes:
            return std::nullopt;
        case Created::Exists:
            // Another process may have made the folder since the first check, which is fine; a
            // plain file of that name is an error.
            if (isDirectory(dir)) return std::nullopt;
            return Error(fmt::format("mkdir {}: not a directory", dir));
        case Created::Failed:
            break;
    }
    return Error(fmt::format("mkdir {}: {}", dir, why));
}

}  // namespace

std::string clipboardImageTooLargeText() {
    return fmt::format("剪贴板图片大于 {} MiB，未识别", kMaxClipboardImageBytes >> 20);
}

bool isClientImageName(std::string_view name) {
    constexpr std::string_view suffix = ".png";
    for (std::string_view stem : {kClipboardImageStem, kCaptureImageStem}) {
        // The length test comes first: it keeps name[stem.size()] in range and leaves room for a
        // digit, so with "clipboard" a name needs at least 9 + 1 + 4 + 1 = 15 characters.
        if (name.size() <= stem.size() + 1 + suffix.size() || !name.starts_with(stem) || name[stem.size()] != '_' ||
            !name.ends_with(suffix)) {
            continue;
        }
        // For "clipboard_42.png", 16 characters long, this takes 16 - 9 - 1 - 4 = 2 characters
        // from position 10: "42".
        const std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) return true;
    }
    return false;
}

Result<std::string> clipboardDir() {
    const std::string dir = utf8Path(fsPath(appDataDir()) / "clipboard");
    if (auto err = makeDirs(dir)) return *err;
#ifndef _WIN32
    // A folder made by an earlier release was readable by everyone.
    ::chmod(dir.c_str(), 0700);
#endif
    return dir;
}

Result<std::string> createClipboardFile(const std::string& dir, long long nanos, std::string_view stem) {
    for (int i = 0; i < kNameAttempts; ++i) {
        const std::string path = utf8Path(fsPath(dir) / fmt::format("{}_{}.png", stem, nanos + i));
        std::string why;
        switch (createNewFile(path, why)) {
            case Created::Yes:
                return path;
            case Created::Exists:
                // Only a taken name leads to another try: with `nanos` 500 and files 500 and 501
                // present, the third try creates 502.
                continue;
            case Created::Failed:
                return Error(fmt::format("open {}: {}", path, why));
        }
    }
    return Error(fmt::format("open {}: {}_{}.png to {}_{}.png all exist", dir, stem, nanos, stem,
                             nanos + kNameAttempts - 1));
}

Result<std::string> savePngInClipboardDir(std::string_view stem, const std::string& png) {
    auto dir = clipboardDir();
    if (!dir) return dir.error();
    const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    auto path = createClipboardFile(dir.value(), nanos, stem);
    if (!path) return path.error();
    std::ofstream out(fsPath(path.value()), std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    // Tested after close() because buffered bytes may reach the disk only there; a failed open
    // also shows here. Closing first lets Windows remove the file.
    if (!out) {
        removeFileQuietly(path.value());
        return Error(fmt::format("write {}: failed", path.value()));
    }
    return path;
}

}  // namespace vellumo
