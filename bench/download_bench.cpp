// Downloads into a file as the installer and the update use them (libcurl client, SHA-256 of the
// stream, progress lines; the update adds its signed release manifest, checked before the download)
// against the same work done by `curl -o` and `openssl dgst -sha256` on the same file from the same
// loopback server, alternating in one run: CPU per GiB, and wall time with the server paced to a
// realistic link. Unpaced throughput, where the CPU is the link, is kept as a diagnostic.
// The server and its copy of the file live in a child process, so the peak memory measured here
// is the download's own.
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/update_manifest.h"
#include "bench_util.h"
#include "net/download.h"
#include "net/http_clients.h"
#include "net/sha256.h"
#include "support/loopback_http_server.h"

using namespace vellumo;
using namespace vellumo::bench;
namespace fs = std::filesystem;

namespace {

struct Served {
    int port = 0;
    Sha256Digest digest{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
};

// A link of kPacedMiBPerSecond: the body in 64 KiB pieces, each sent no earlier than its place in
// the stream allows.
constexpr double kPacedMiBPerSecond = 50;

void servePaced(testing::LoopbackHttpServer::Connection& c, std::string_view bytes) {
    if (!c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n",
                             bytes.size())))
        return;
    constexpr std::size_t kPiece = 64 << 10;
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes.size(); sent += kPiece) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(sent) / (kPacedMiBPerSecond * 1024 * 1024)));
        std::this_thread::sleep_until(due);
        if (!c.write(bytes.substr(sent, kPiece))) return;
    }
}

// Forks the server: it makes the file, signs its digest, serves both until `quit` reaches its end.
Served startServer(std::size_t size, const unsigned char* secretKey, int& quitFd, pid_t& pid) {
    int info[2], quit[2];
    if (::pipe(info) != 0 || ::pipe(quit) != 0) die("pipe");
    pid = ::fork();
    if (pid == 0) {
        ::close(info[0]);
        ::close(quit[1]);
        std::string body(size, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < size; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(body.data() + i, &x, std::min<std::size_t>(8, size - i));
        }
        Served s;
        Sha256 h;
        h.update(body);
        s.digest = h.digest();
        const std::string manifest = "{\"product\":\"vellumo-client\",\"platform\":\"linux-x86_64\",\"version\":\"0.2.4\","
                                     "\"file\":\"vellumo-client-x86_64-installer.run\",\"size\":" +
                                     std::to_string(size) + ",\"sha256\":\"" + toHex(s.digest) + "\"}\n";
        crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                             manifest.size(), secretKey);
        const std::string sig(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
        testing::LoopbackHttpServer server([&](const testing::ReceivedRequest& r, testing::LoopbackHttpServer::Connection& c) {
            if (r.target.ends_with(".manifest.json.sig")) return testing::LoopbackHttpServer::serveBytes(c, sig);
            if (r.target.ends_with(".manifest.json")) return testing::LoopbackHttpServer::serveBytes(c, manifest);
            if (r.target.starts_with("/paced/")) {
                servePaced(c, body);
            } else {
                testing::LoopbackHttpServer::serveBytes(c, body);
            }
        });
        s.port = server.port();
        if (::write(info[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
        char b;
        while (::read(quit[0], &b, 1) > 0) {
        }
        _exit(0);
    }
    ::close(info[1]);
    ::close(quit[0]);
    Served s;
    if (::read(info[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) die("the server did not start");
    ::close(info[0]);
    quitFd = quit[1];
    return s;
}

// The download as the installer makes it: direct, HTTP/1.1, progress lines into a log.
DownloadResult fetch(const std::string& url, const std::string& dest, const HttpClientConfig& client) {
    std::size_t lines = 0;
    return downloadToFile({.request = {.url = url, .headers = {{"User-Agent", kBrowserUserAgent}}},
                           .client = client,
                           .createFile = [&](const HttpResponse&) -> Result<std::string> { return dest; },
                           .logf = [&](std::string_view, std::string_view) { ++lines; },
                           .scope = "bench"});
}

// The update's way: the signed manifest first, then the installer bounded by its size, then the
// comparison of size and digest.
bool fetchVerified(const std::string& url, const std::string& dest, const unsigned char* publicKey) {
    const HttpClientConfig client{.total = std::chrono::minutes(30), .proxy = HttpClientConfig::Proxy::Direct};
    const auto small = [&](const std::string& u) {
        std::string got;
        SendOptions options;
        options.onHead = [&](const HttpResponse&) -> Result<BodySink> {
            return BodySink([&](std::string_view b) -> MaybeError {
                got.append(b);
                return std::nullopt;
            });
        };
        return HttpClient(client).send({.url = u}, options) ? got : std::string();
    };
    const std::string manifest = small(url + ".manifest.json");
    const std::string sig = small(url + ".manifest.json.sig");
    if (!manifestSignatureValid(manifest, sig, std::basic_string<unsigned char>(publicKey, crypto_sign_PUBLICKEYBYTES)))
        return false;
    auto release = parseReleaseManifest(manifest);
    if (!release) return false;
    std::size_t lines = 0;
    const DownloadResult got = downloadToFile({.request = {.url = url, .headers = {{"User-Agent", kBrowserUserAgent}}},
                                               .client = client,
                                               .createFile = [&](const HttpResponse&) -> Result<std::string> { return dest; },
                                               .logf = [&](std::string_view, std::string_view) { ++lines; },
                                               .scope = "bench",
                                               .maxBytes = release.value().size});
    return !got.failure && got.file->bytes == release.value().size && toHex(got.file->sha256) == release.value().sha256;
}

// The same client and file writing without the digest: shows what the SHA-256 costs.
bool fetchUnhashed(const std::string& url, const std::string& dest) {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    SendOptions options;
    options.onHead = [&](const HttpResponse&) -> Result<BodySink> {
        return BodySink([&](std::string_view b) -> MaybeError {
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
            return std::nullopt;
        });
    };
    const bool ok = HttpClient(kDownloadClient).send({.url = url}, options).ok();
    out.close();
    return ok && out;
}

}  // namespace

int main() {
    const char* env = std::getenv("VELLUMO_BENCH_DOWNLOAD_MIB");
    const std::size_t mib = env ? std::strtoul(env, nullptr, 10) : 512;
    const std::size_t size = mib << 20;
    const int rounds = 3;
    if (sodium_init() < 0) die("sodium_init");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);

    int quitFd = -1;
    pid_t server = -1;
    const Served served = startServer(size, sk, quitFd, server);
    const std::string url = fmt::format("http://127.0.0.1:{}/installer", served.port);
    const fs::path dir = fs::temp_directory_path() / fmt::format("vellumo-download-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::string dest = (dir / "file").string();

    // Memory first, in a process that has downloaded nothing yet: the first update download's peak,
    // the libraries' start-up included, above the resident size before it.
    const long idleKiB = statusKiB("VmRSS");
    if (!fetchVerified(url, dest, pk)) die("the signed download did not verify");
    const double peakAbove = static_cast<double>(statusKiB("VmHWM") - idleKiB) / 1024.0;
    fs::remove(dest);

    const auto curl = [&](const std::string& from) {
        const double t = runTimed({"curl", "-s", "-f", "-o", dest, from});
        fs::remove(dest);
        return t;
    };
    // Warm-up: libraries loaded, connections set up once, the page cache of the target folder used.
    curl(url);
    if (fetch(url, dest, kDownloadClient).failure) die("download failed");
    fs::remove(dest);

    // CPU per GiB: what the update's download costs the client (receive, write, digest, signature
    // check) against the same receive and the same hash done by `curl -o` then `openssl dgst`.
    std::vector<double> cpuOurs, cpuRef, curlTimes, plain, signedTimes, unhashed;
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    for (int i = 0; i < rounds; ++i) {
        const RunCost got = runMeasured({"curl", "-s", "-f", "-o", dest, url});
        const RunCost hashed = runMeasured({"openssl", "dgst", "-sha256", dest});
        fs::remove(dest);
        cpuRef.push_back((got.cpu + hashed.cpu) / gib);
        curlTimes.push_back(got.wall);

        const double cpu0 = selfCpuSeconds();
        auto start = Clock::now();
        if (!fetchVerified(url, dest, pk)) die("the signed download did not verify");
        signedTimes.push_back(secondsSince(start));
        cpuOurs.push_back((selfCpuSeconds() - cpu0) / gib);
        fs::remove(dest);

        start = Clock::now();
        const DownloadResult plainGot = fetch(url, dest, kDownloadClient);
        plain.push_back(secondsSince(start));
        if (plainGot.failure || plainGot.file->sha256 != served.digest) die("download failed or its digest is wrong");
        fs::remove(dest);

        start = Clock::now();
        if (!fetchUnhashed(url, dest)) die("the download without a digest failed");
        unhashed.push_back(secondsSince(start));
        fs::remove(dest);
        note("download {} MiB: CPU {:.3f} s/GiB vs curl + openssl {:.3f} s/GiB (curl {:.3f} + openssl {:.3f} s); "
             "wall: curl {:.3f} s, downloadToFile {:.3f} s, with signature {:.3f} s, without the digest {:.3f} s",
             mib, cpuOurs.back(), cpuRef.back(), got.cpu, hashed.cpu, curlTimes.back(), plain.back(),
             signedTimes.back(), unhashed.back());
    }

    // Wall time on a realistic link: the server paced, the same file through both.
    const std::string pacedUrl = fmt::format("http://127.0.0.1:{}/paced/installer", served.port);
    std::vector<double> pacedOurs, pacedCurl;
    for (int i = 0; i < 2; ++i) {
        pacedCurl.push_back(curl(pacedUrl));
        const auto start = Clock::now();
        if (!fetchVerified(pacedUrl, dest, pk)) die("the paced signed download did not verify");
        pacedOurs.push_back(secondsSince(start));
        fs::remove(dest);
        note("paced {:.0f} MiB/s: curl {:.3f} s, signed download {:.3f} s", kPacedMiBPerSecond, pacedCurl.back(),
             pacedOurs.back());
    }
    ::close(quitFd);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);

    const double cpuRatio = median(cpuOurs) / median(cpuRef);
    row(fmt::format("update download {} MiB + digest + Ed25519 check: CPU (user+sys) per GiB vs `curl -o` + `openssl dgst -sha256`", mib),
        fmt::format("{:.2f} s/GiB", median(cpuOurs)), fmt::format("{:.2f} s/GiB", median(cpuRef)), cpuRatio, "<= 1.05",
        cpuRatio <= 1.05);
    const double pacedRatio = median(pacedOurs) / median(pacedCurl);
    row(fmt::format("update download {} MiB, server paced to {:.0f} MiB/s: wall time vs `curl -o`", mib, kPacedMiBPerSecond),
        fmt::format("{:.2f} s", median(pacedOurs)), fmt::format("{:.2f} s", median(pacedCurl)), pacedRatio, "<= 1.02",
        pacedRatio <= 1.02);

    const double curlRate = static_cast<double>(mib) / median(curlTimes);
    const auto rate = [&](const std::vector<double>& times) { return static_cast<double>(mib) / median(times); };
    const std::string curlText = fmt::format("{:.0f} MiB/s", curlRate);
    // Unpaced, loopback: the CPU is the link, so these say how much work each byte costs.
    rowDiagnostic(fmt::format("installer download {} MiB + SHA-256, unpaced throughput vs `curl -o` (no hash)", mib),
                  fmt::format("{:.0f} MiB/s", rate(plain)), curlText, rate(plain) / curlRate);
    rowDiagnostic(fmt::format("update download {} MiB + digest + Ed25519, unpaced throughput vs `curl -o` (no hash)", mib),
                  fmt::format("{:.0f} MiB/s", rate(signedTimes)), curlText, rate(signedTimes) / curlRate);
    rowDiagnostic(fmt::format("same client {} MiB into a file without the digest, unpaced throughput vs `curl -o`", mib),
                  fmt::format("{:.0f} MiB/s", rate(unhashed)), curlText, rate(unhashed) / curlRate);
    row(fmt::format("update download {} MiB: peak RSS above idle (first download of the process)", mib),
        fmt::format("{:.1f} MiB", peakAbove), fmt::format("idle {:.1f} MiB", static_cast<double>(idleKiB) / 1024.0),
        peakAbove / 64.0, "<= 64 MiB (ratio to it <= 1)", peakAbove <= 64.0);
}
