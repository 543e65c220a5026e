// Self-update: asking the update site for its version, and downloading, verifying and starting the
// new installer. Nothing downloaded runs unless the project's Ed25519 key signed its digest.

#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "app/update_version.h"
#include "base/file_text.h"
#include "net/download.h"
#include "net/download_progress.h"
#include "net/http_client.h"
#include "net/http_clients.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/update_launch.h"

namespace vellumo {

namespace {

constexpr std::string_view kKind = "自动更新";
constexpr std::size_t kVersionBytes = 256;
constexpr auto kCheckDeadline = std::chrono::seconds(15);
constexpr auto kDownloadDeadline = std::chrono::minutes(30);
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// The installer download: a transport of its own, always direct.
const HttpClientConfig kUpdateDownloadClient{
    .total = std::chrono::minutes(30),
    .connect = std::chrono::seconds(15),
    .tlsHandshake = std::chrono::seconds(15),
    .responseHeaders = std::chrono::seconds(30),
    .proxy = HttpClientConfig::Proxy::Direct,
};

std::string userAgent() { return fmt::format("vellumo-client/{}", kAppVersion); }

// The first bytes of a body only; the rest is not read.
struct Capped {
    std::string bytes;
    bool full = false;
};

Result<std::vector<unsigned char>> hexKey(const std::string& hex) {
    std::vector<unsigned char> key(crypto_sign_PUBLICKEYBYTES);
    std::size_t len = 0;
    if (hex.size() != key.size() * 2 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
        len != key.size()) {
        return Error("未配置有效的更新签名公钥，拒绝安装未经验证的更新");
    }
    return key;
}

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
    info.LatestVersion = latest;
    info.UpdateAvailable = latest != kAppVersion;
    addLog(kKind, fmt::format("远端版本 {}，当前 {}", latest, kAppVersion));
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
    (void)checkForUpdate(true);
}

MaybeError ClientService::PerformUpdate() {
    const std::string base = endpoints().updateBaseURL;
    const std::string url = fmt::format("{}/{}", base, kUpdateInstallerName);
    const auto fail = [&](const Error& err) -> MaybeError {
        emit(kKind, "error", err.text());
        return err;
    };

    addLog(kKind, "> GET " + url);
    emit(kKind, "running", "正在下载安装包...");
    const auto deadline = SteadyClock::now() + kDownloadDeadline;

    if (sodium_init() < 0) return fail(Error("libsodium 初始化失败"));
    auto key = hexKey(endpoints().updatePublicKeyHex);
    if (!key) return fail(key.error());

    // The signature first: without one there is nothing to download for.
    const std::string sigUrl = url + ".sig";
    std::string signature;
    std::optional<Error> sigStatus;
    SendOptions sigOptions;
    sigOptions.deadline = deadline;
    sigOptions.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        if (!head.ok()) {
            sigStatus = Error(fmt::format("下载安装包签名失败: HTTP {}", head.statusCode));
            return *sigStatus;
        }
        return BodySink([&](std::string_view block) -> MaybeError {
            if (signature.size() + block.size() > kSignatureBytes) return Error("安装包签名不是 64 字节");
            signature.append(block);
            return std::nullopt;
        });
    };
    auto sigResponse = HttpClient(kUpdateDownloadClient)
                           .send({.url = sigUrl, .headers = {{"User-Agent", userAgent()}}}, sigOptions);
    if (sigStatus) {
        addLog(kKind, sigStatus->text());
        return fail(*sigStatus);
    }
    if (!sigResponse) {
        addLog(kKind, "连接失败: " + sigResponse.error().text());
        return fail(sigResponse.error());
    }
    if (signature.size() != kSignatureBytes) {
        const Error err(fmt::format("安装包签名无效: 应为 {} 字节，实为 {} 字节", kSignatureBytes, signature.size()));
        addLog(kKind, err.text());
        return fail(err);
    }

    const std::string dir = tempDir();
    DownloadSpec spec{
        .request = {.url = url, .headers = {{"User-Agent", userAgent()}}},
        .client = kUpdateDownloadClient,
        .deadline = deadline,
        .createFile = [&](const HttpResponse& head) -> Result<std::string> {
            auto path = createUpdateInstallerFile(dir);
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
    };
    DownloadResult got = downloadToFile(spec);
    if (got.failure) {
        using Stage = DownloadFailure::Stage;
        const DownloadFailure& f = *got.failure;
        switch (f.stage) {
            case Stage::Send: addLog(kKind, "连接失败: " + f.error.text()); break;
            case Stage::Status: {
                const Error err(fmt::format("下载安装包失败: HTTP {}", f.statusCode));
                addLog(kKind, err.text());
                return fail(err);
            }
            case Stage::Copy: addLog(kKind, "下载中断: " + f.error.text()); break;
            case Stage::Create:
            case Stage::Close: break;
        }
        return fail(f.error);
    }
    const DownloadedFile& file = *got.file;
    addLog(kKind, file.finishedLine);

    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()), file.sha256.data(),
                                    file.sha256.size(), key.value().data()) != 0) {
        removeFileQuietly(file.path);
        const Error err("安装包签名校验失败，已删除下载的文件，未安装任何内容");
        addLog(kKind, err.text());
        return fail(err);
    }

    auto script = writeUpdateScript(dir, file.path);
    if (!script) return fail(script.error());
    addLog(kKind, "启动安装脚本，3 秒后开始静默安装，本应用即将退出");
    emit(kKind, "running", "下载完成，3 秒后开始安装并自动重启应用...");
    if (auto err = startUpdateScript(script.value())) return fail(*err);

    // The page's call answers first; the quit follows on a thread of its own.
    std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Shutdown();
        if (shell_) shell_->quit();
    }).detach();
    return std::nullopt;
}

}  // namespace vellumo
