// Getting the private Python onto the machine: the installer from the cache or the mirror, pinned
// by its SHA-256, then installed silently for the current user.

#include <fmt/format.h>

#include <utility>
#include <vector>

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
#include "oshelpers/held_file.h"
#include "pyruntime/installer_layout.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

constexpr std::string_view kScope = "Python安装";

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
    return Error(fmt::format("{} {}: {}", op, path, ec.message()));
}

constexpr std::string_view kInstallerCacheName = "installers";

MaybeError makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fsError("mkdir", utf8Path(dir), ec);
    return std::nullopt;
}

// The digest of a held file, read through the same handle that is used afterwards.
Result<std::string> heldDigest(HeldFile& file) {
    Sha256 h;
    if (auto err = file.readAll([&](std::string_view block) { h.update(block); })) return *err;
    return h.hexDigest();
}

}  // namespace

std::string PythonRuntime::installerCacheDir() const { return utf8Path(fsPath(appDataDir()) / kInstallerCacheName); }

std::string PythonRuntime::installerFileName() const { return installerLayout("", version_).fileName; }

std::vector<std::string> PythonRuntime::installerURLs() const {
    std::vector<std::string> urls;
    for (const std::string& base : sources_.pythonMirrors) urls.push_back(installerLayout(base, version_).url);
    return urls;
}

std::string PythonRuntime::installerURL() const {
    const auto urls = installerURLs();
    return urls.empty() ? std::string() : urls.front();
}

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
    // The installer is held open from its check until it has run: what runs is what was checked.
    const InstallCommand cmd = installCommand(installer.value().pathForChild(), dir.value());
    CommandRun result = run(kScope, cmd.program, cmd.args);
    if (result.error) {
        return Error::wrap(*result.error, fmt::format("Python 安装失败: {}\n{}", result.error->text(), result.output));
    }

    invalidateReadyCache();
    if (!IsPythonReady()) return Error(fmt::format("Python 安装完成，但 {} 不可用", kInterpreterFileName));
    log(kScope, "Python 安装完成");
    return std::nullopt;
}

Result<HeldFile> PythonRuntime::downloadInstaller() {
    auto cacheDir = privateDataDir(kInstallerCacheName);
    if (!cacheDir) return cacheDir.error();
    const std::string path = utf8Path(fsPath(cacheDir.value()) / fsPath(installerFileName()));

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
        if (auto held = HeldFile::open(path)) {
            auto digest = heldDigest(held.value());
            if (digest.ok() && digest.value() == pin) {
                log(kScope, fmt::format("复用已缓存的安装包: {} ({:.1f} MB)", path, static_cast<double>(size) / kBytesPerMB));
                return std::move(held.value());
            }
        }
        // A damaged or foreign file would fail the installation on every attempt: fetch it anew.
        log(kScope, fmt::format("缓存的安装包校验失败，已删除并重新下载: {}", path));
        removeFileQuietly(path);
    }

    // Each source in turn; the pin decides what is taken, so any of them may be tried.
    std::vector<std::pair<std::string, Error>> failures;
    for (const std::string& url : installerURLs()) {
        log(kScope, "正在下载: " + url);
        auto got = downloadVerified(url, path);
        if (got.ok()) return got;
        log(kScope, "下载失败: " + got.error().text());
        failures.emplace_back(url, got.error());
    }
    if (failures.empty()) return Error("未配置 Python 安装包的下载地址");
    const Error& last = failures.back().second;
    if (failures.size() == 1) return Error::wrap(last, "从华为云镜像下载 Python 失败: " + last.text());
    // Each source under its own address: the last one's error under the first one's name misled.
    std::string text = fmt::format("下载 Python 失败，{} 个下载源都未成功:", failures.size());
    for (const auto& [url, err] : failures) text += fmt::format("\n{}: {}", url, err.text());
    return Error::wrap(last, text);
}

Result<HeldFile> PythonRuntime::downloadVerified(const std::string& url, const std::string& dest) {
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
    // Held from here on and checked once more through the handle that the installation uses, so
    // nothing that happened to the name after the download counts.
    auto held = HeldFile::open(dest);
    if (!held) return held.error();
    auto again = heldDigest(held.value());
    if (!again) return again.error();
    if (again.value() != sources_.pythonSha256) {
        removeFileQuietly(dest);
        return Error(fmt::format("SHA-256 校验失败: 期望 {}，实际 {}", sources_.pythonSha256, again.value()));
    }
    log(kScope, got.file->finishedLine);
    return held;
}

}  // namespace vellumo
