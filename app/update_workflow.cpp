// Self-update: asking the update site for its version, and downloading, verifying and starting the
// new installer. Nothing downloaded runs unless it is the installer that a release manifest signed
// by the project's Ed25519 key names, for this platform and a newer version.

#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "app/update_manifest.h"
#include "app/update_version.h"
#include "base/file_text.h"
#include "net/download.h"
#include "net/download_progress.h"
#include "net/http_client.h"
#include "net/http_clients.h"
#include "net/sha256.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/held_file.h"
#include "oshelpers/update_launch.h"

namespace vellumo {

namespace {

constexpr std::string_view kKind = "自动更新";
constexpr std::size_t kVersionBytes = 256;
constexpr auto kCheckDeadline = std::chrono::seconds(15);
constexpr auto kDownloadDeadline = std::chrono::minutes(30);
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// The manifest and installer downloads: a transport of their own, through the environment's proxy
// like the version check (behind a proxy that must be used, an update offered could never arrive).
const HttpClientConfig kUpdateDownloadClient{
    .total = std::chrono::minutes(30),
    .connect = std::chrono::seconds(15),
    .tlsHandshake = std::chrono::seconds(15),
    .responseHeaders = std::chrono::seconds(30),
    .proxy = HttpClientConfig::Proxy::FromEnvironment,
};
// An installer this old has been run, or given up on, by its script long ago.
constexpr auto kInstallerKeptFor = std::chrono::minutes(10);

std::string userAgent() { return fmt::format("vellumo-client/{}", kAppVersion); }

// The first bytes of a body only; the rest is not read.
struct Capped {
    std::string bytes;
    bool full = false;
};

constexpr std::size_t kManifestBytes = 64 * 1024;
constexpr std::string_view kUpdateFolderName = "updates";

bool updatesSigned() { return updatePublicKey(endpoints().updatePublicKeyHex).ok(); }

// Each installer is as large as the program: the ones earlier updates left are deleted.
void pruneOldInstallers(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto cutoff = fs::file_time_type::clock::now() - kInstallerKeptFor;
    for (fs::directory_iterator it(fsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8Path(it->path().filename());
        if (!name.starts_with("vellumo-update-")) continue;
        std::error_code timeEc;
        const auto written = fs::last_write_time(it->path(), timeEc);
        if (!timeEc && written < cutoff) fs::remove(it->path(), timeEc);
    }
}

}  // namespace

// A small file from the update site, at most `cap` bytes (more is an error, not read on).
Result<std::string> ClientService::fetchSmall(const std::string& url, std::size_t cap, std::string_view statusText,
                                              SteadyClock::time_point deadline) {
    std::string body;
    std::optional<Error> early;
    SendOptions options;
    options.deadline = deadline;
    options.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        if (!head.ok()) {
            early = Error(fmt::format("{}: HTTP {}", statusText, head.statusCode));
            return *early;
        }
        return BodySink([&](std::string_view block) -> MaybeError {
            if (body.size() + block.size() > cap) {
                early = Error(fmt::format("{}: 超过 {} 字节", statusText, cap));
                return *early;
            }
            body.append(block);
            return std::nullopt;
        });
    };
    auto response = HttpClient(kUpdateDownloadClient).send({.url = url, .headers = {{"User-Agent", userAgent()}}}, options);
    if (early) {
        addLog(kKind, early->text());
        return *early;
    }
    if (!response) {
        addLog(kKind, "连接失败: " + response.error().text());
        return response.error();
    }
    return body;
}

namespace {

}  // namespace

std::pair<UpdateInfo, MaybeError> ClientService::CheckForUpdate() { return checkForUpdate(false); }

std::pair<UpdateInfo, MaybeError> ClientService::checkForUpdate(bool quiet) {
    UpdateInfo info;
    info.CurrentVersion = std::string(kAppVersion);
    info.BaseURL = endpoints().updateBaseURL;
    info.VersionURL = info.BaseURL + "/version.txt";
    const auto fail = [&](const Error& err, std::string_view logLine) {
        addLog(kKind, logLine);
        if (!quiet) emit(kKind, "error", err.text());
        info.Error = err.text();
        return std::pair<UpdateInfo, MaybeError>{info, err};
    };

    addLog(kKind, "> GET " + info.VersionURL);
    HttpRequest request{.url = info.VersionURL, .headers = {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}}};

    Capped body;
    std::optional<Error> statusError;
    SendOptions options;
    options.deadline = SteadyClock::now() + kCheckDeadline;
    options.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        if (!head.ok()) {
            statusError = Error(fmt::format("更新版本请求失败: HTTP {}", head.statusCode));
            return *statusError;
        }
        return BodySink([&](std::string_view block) -> MaybeError {
            body.bytes.append(block.substr(0, kVersionBytes - body.bytes.size()));
            if (body.bytes.size() < kVersionBytes) return std::nullopt;
            // Enough read: the rest is ignored, not waited for.
            body.full = true;
            return Error("version file cut at 256 bytes");
        });
    };
    auto response = HttpClient(kUpdateCheckClient).send(request, options);
    if (statusError) return fail(*statusError, statusError->text());
    if (!response && !body.full) {
        // A failure once the body flows is a reading failure; before it, a sending one.
        if (!body.bytes.empty()) return fail(response.error(), "读取版本号失败: " + response.error().text());
        return fail(response.error(), "请求失败: " + response.error().text());
    }

    const std::string latest = cleanVersion(body.bytes);
    if (latest.empty()) {
        const Error err("远端 version.txt 为空");
        return fail(err, err.text());
    }
    // Only a newer version is offered: an older one would be refused after its download anyway.
    const std::optional<int> order = compareVersions(latest, kAppVersion);
    if (!order) {
        const Error err(fmt::format("远端版本号无法识别：{}", latest));
        return fail(err, err.text());
    }
    info.LatestVersion = latest;
    info.UpdateAvailable = *order > 0;
    addLog(kKind, fmt::format("远端版本 {}，当前 {}", latest, kAppVersion));
    if (info.UpdateAvailable && !updatesSigned()) {
        // A build without the signing key would refuse every installer: say so instead of offering
        // an update that cannot succeed.
        info.UpdateAvailable = false;
        const std::string text = fmt::format("发现新版本 {}（当前 {}），但此版本为未签名的开发版本，无法自动更新，请手动下载安装",
                                             latest, kAppVersion);
        addLog(kKind, text);
        sendEvent(events::kUpdateInfo, toWire(info));
        if (!quiet) emit(kKind, "error", text);
        return {info, std::nullopt};
    }
    if (info.UpdateAvailable) {
        std::lock_guard lock(offerMu_);
        lastOffered_ = latest;
    }
    // The main window first: one the user closed comes back as a new page, which must be
    // listening before the offer goes out, or it would show no banner.
    if (info.UpdateAvailable) showMainWindow();
    sendEvent(events::kUpdateInfo, toWire(info));
    if (info.UpdateAvailable) {
        emit(kKind, "available", fmt::format("发现新版本 {}（当前 {}），点击「立即更新」开始下载", latest, kAppVersion));
    } else if (!quiet) {
        emit(kKind, "ready", fmt::format("当前已是最新版本 {}", kAppVersion));
    }
    return {info, std::nullopt};
}

void ClientService::checkForUpdateOnStartup() {
    // Quitting cuts the wait short: the check is no reason to keep a closing program alive.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, quit_.get_token(), std::chrono::seconds(30), [] { return false; })) return;
    if (quit_.stop_requested()) return;
    lock.unlock();
    if (auto dir = privateDataDir(kUpdateFolderName)) pruneOldInstallers(dir.value());
    (void)checkForUpdate(true);
}

MaybeError ClientService::PerformUpdate() {
    // One at a time: a second click would download beside the first and start a second installer.
    if (updating_.exchange(true)) return Error("更新正在进行中，请稍候");
    MaybeError error = performUpdate();
    // After a successful start the program is quitting: no second update meanwhile.
    if (error) updating_ = false;
    return error;
}

MaybeError ClientService::performUpdate() {
    const std::string base = endpoints().updateBaseURL;
    const std::string url = fmt::format("{}/{}", base, kUpdateInstallerName);
    const auto fail = [&](const Error& err) -> MaybeError {
        emit(kKind, "error", err.text());
        return err;
    };
    const auto failLogged = [&](const Error& err) -> MaybeError {
        addLog(kKind, err.text());
        return fail(err);
    };

    addLog(kKind, "> GET " + url);
    emit(kKind, "running", "正在下载安装包...");
    const auto deadline = SteadyClock::now() + kDownloadDeadline;

    auto key = updatePublicKey(endpoints().updatePublicKeyHex);
    if (!key) return failLogged(key.error());

    // The signed manifest first: it says which installer may be taken, and nothing is downloaded
    // for a release that does not fit.
    const std::string manifestUrl = url + ".manifest.json";
    auto manifest = fetchSmall(manifestUrl, kManifestBytes, "下载更新清单失败", deadline);
    if (!manifest) return fail(manifest.error());
    auto signature = fetchSmall(manifestUrl + ".sig", kSignatureBytes, "下载更新清单签名失败", deadline);
    if (!signature) return fail(signature.error());
    if (signature.value().size() != kSignatureBytes) {
        return failLogged(Error(fmt::format("更新清单签名无效: 应为 {} 字节，实为 {} 字节", kSignatureBytes,
                                            signature.value().size())));
    }
    if (!manifestSignatureValid(manifest.value(), signature.value(), key.value())) {
        return failLogged(Error("更新清单签名校验失败，未下载或安装任何内容"));
    }
    auto release = parseReleaseManifest(manifest.value());
    if (!release) return failLogged(release.error());
    std::string offered;
    {
        std::lock_guard lock(offerMu_);
        offered = lastOffered_;
    }
    if (auto err = checkManifestFits(release.value(), kUpdatePlatform, kUpdateInstallerName, kAppVersion, offered))
        return failLogged(*err);
    const ReleaseManifest& m = release.value();

    // The user's own private folder: nobody else can swap the file between the check and the start.
    auto dir = privateDataDir(kUpdateFolderName);
    if (!dir) return fail(dir.error());
    // Said now, while the user is here: after the quit the installer would fail unseen.
    if (auto err = checkProgramsCanRunIn(dir.value())) return failLogged(*err);
    pruneOldInstallers(dir.value());
    DownloadSpec spec{
        .request = {.url = url, .headers = {{"User-Agent", userAgent()}}},
        .client = kUpdateDownloadClient,
        .deadline = deadline,
        .createFile = [&](const HttpResponse& head) -> Result<std::string> {
            auto path = createUpdateInstallerFile(dir.value());
            if (!path) return path;
            addLog(kKind, head.contentLength >= 0
                              ? fmt::format("保存到 {}（共 {:.1f} MB）", path.value(),
                                            static_cast<double>(head.contentLength) / kBytesPerMB)
                              : fmt::format("保存到 {}（大小未知）", path.value()));
            return path;
        },
        .logf = logFunc(),
        .scope = std::string(kKind),
        .now = now_,
        .maxBytes = m.size,
    };
    DownloadResult got = downloadToFile(spec);
    if (got.failure) {
        using Stage = DownloadFailure::Stage;
        const DownloadFailure& f = *got.failure;
        switch (f.stage) {
            case Stage::Send: addLog(kKind, "连接失败: " + f.error.text()); break;
            case Stage::Status: return failLogged(Error(fmt::format("下载安装包失败: HTTP {}", f.statusCode)));
            case Stage::Copy: addLog(kKind, "下载中断: " + f.error.text()); break;
            case Stage::Create:
            case Stage::Close: break;
        }
        return fail(f.error);
    }
    const DownloadedFile& file = *got.file;
    addLog(kKind, file.finishedLine);

    if (file.bytes != m.size) {
        removeFileQuietly(file.path);
        return failLogged(Error(fmt::format("安装包大小与更新清单不符: 应为 {} 字节，实为 {} 字节，已删除下载的文件",
                                            m.size, file.bytes)));
    }
    if (toHex(file.sha256) != m.sha256) {
        removeFileQuietly(file.path);
        return failLogged(Error("安装包 SHA-256 与更新清单不符，已删除下载的文件，未安装任何内容"));
    }
    // Held open from here until the installer starts, and checked once more through that handle:
    // what starts is exactly what was checked.
    auto held = HeldFile::open(file.path);
    if (!held) {
        removeFileQuietly(file.path);
        return fail(held.error());
    }
    Sha256 again;
    if (auto err = held.value().readAll([&](std::string_view block) { again.update(block); })) return fail(*err);
    if (again.hexDigest() != m.sha256) {
        removeFileQuietly(file.path);
        return failLogged(Error("安装包 SHA-256 与更新清单不符，已删除下载的文件，未安装任何内容"));
    }

    auto script = writeUpdateScript(dir.value(), file.path, currentProcessId());
    if (!script) return fail(script.error());
    addLog(kKind, "启动安装脚本，3 秒后开始静默安装，本应用即将退出");
    emit(kKind, "running", "下载完成，3 秒后开始安装并自动重启应用...");
    if (auto err = startUpdateScript(script.value(), held.value())) return fail(*err);

    // The page's call answers first; the quit follows on a thread of its own.
    std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Shutdown();
        if (shell_) shell_->quit();
    }).detach();
    return std::nullopt;
}

}  // namespace vellumo
