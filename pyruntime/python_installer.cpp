// Getting the private Python onto the machine: the installer from the cache or the mirror, pinned
// by its SHA-256, then installed silently for the current user.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "net/download.h"
#include "net/download_progress.h"
#include "net/sha256.h"
#include "oshelpers/app_paths.h"
#include "pyruntime/installer_layout.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

constexpr std::string_view kScope = "Python安装";

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
    return Error(fmt::format("{} {}: {}", op, path, ec.message()));
}

MaybeError makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fsError("mkdir", utf8Path(dir), ec);
    return std::nullopt;
}

}  // namespace

std::string PythonRuntime::installerCacheDir() const { return utf8Path(fsPath(tempDir()) / "vellumo-client"); }

std::string PythonRuntime::installerFileName() const {
    return installerLayout(sources_.pythonMirror, version_).fileName;
}

std::string PythonRuntime::installerURL() const { return installerLayout(sources_.pythonMirror, version_).url; }

MaybeError PythonRuntime::EnsurePython() {
    std::lock_guard lock(prepareMu_);
    if (IsPythonReady()) return std::nullopt;

    auto dir = installDir();
    if (!dir.ok()) return dir.error();
    if (auto err = makeDirs(fsPath(dir.value()).parent_path())) return err;
#ifndef _WIN32
    // tar unpacks into an existing folder only.
    if (auto err = makeDirs(fsPath(dir.value()))) return err;
#endif

    log(kScope, fmt::format("未检测到 Python {}，准备下载安装包...", version_));
    auto installer = downloadInstaller();
    if (!installer.ok()) return installer.error();

    log(kScope, fmt::format("正在静默安装 Python 到 {}（可能需要 1-3 分钟）...", dir.value()));
    const InstallCommand cmd = installCommand(installer.value(), dir.value());
    CommandRun result = run(kScope, cmd.program, cmd.args);
    if (result.error) {
        return Error::wrap(*result.error, fmt::format("Python 安装失败: {}\n{}", result.error->text(), result.output));
    }

    invalidateReadyCache();
    if (!IsPythonReady()) return Error(fmt::format("Python 安装完成，但 {} 不可用", kInterpreterFileName));
    log(kScope, "Python 安装完成");
    return std::nullopt;
}

Result<std::string> PythonRuntime::downloadInstaller() {
    const std::filesystem::path cacheDir = fsPath(installerCacheDir());
    if (auto err = makeDirs(cacheDir)) return *err;
    const std::string path = utf8Path(cacheDir / fsPath(installerFileName()));

    // Nothing downloaded is run unchecked: without a pin there is nothing to check against.
    const std::string& pin = sources_.pythonSha256;
    if (pin.empty()) {
        Error err("未配置 Python 安装包的 SHA-256 校验值，拒绝运行下载的安装包");
        log(kScope, "下载失败: " + err.text());
        return err;
    }

    std::error_code ec;
    const auto size = std::filesystem::file_size(fsPath(path), ec);
    if (!ec && size > 0) {
        auto digest = sha256OfFile(path);
        if (digest.ok() && digest.value() == pin) {
            log(kScope, fmt::format("复用已缓存的安装包: {} ({:.1f} MB)", path, static_cast<double>(size) / kBytesPerMB));
            return path;
        }
        // A damaged or foreign file would fail the installation on every attempt: fetch it anew.
        log(kScope, fmt::format("缓存的安装包校验失败，已删除并重新下载: {}", path));
        removeFileQuietly(path);
    }

    const std::string url = installerURL();
    log(kScope, "正在下载: " + url);
    if (auto err = downloadVerified(url, path)) {
        log(kScope, "下载失败: " + err->text());
        return Error::wrap(*err, "从华为云镜像下载 Python 失败: " + err->text());
    }
    return path;
}

MaybeError PythonRuntime::downloadVerified(const std::string& url, const std::string& dest) {
    const std::string partial = dest + ".tmp";
    DownloadSpec spec{
        .request = HttpRequest{.url = url, .headers = {{"User-Agent", kBrowserUserAgent}}},
        .client = downloadClient_,
        .createFile = [&](const HttpResponse&) -> Result<std::string> { return partial; },
        .logf = logf_,
        .scope = std::string(kScope),
        .now = now_,
    };
    DownloadResult got = downloadToFile(spec);
    if (got.failure) return got.failure->error;

    const std::string digest = toHex(got.file->sha256);
    if (digest != sources_.pythonSha256) {
        removeFileQuietly(partial);
        return Error(fmt::format("SHA-256 校验失败: 期望 {}，实际 {}", sources_.pythonSha256, digest));
    }
    std::error_code ec;
    std::filesystem::rename(fsPath(partial), fsPath(dest), ec);
    if (ec) {
        removeFileQuietly(partial);
        return Error(fmt::format("rename {} {}: {}", partial, dest, ec.message()));
    }
    log(kScope, got.file->finishedLine);
    return std::nullopt;
}

}  // namespace vellumo
