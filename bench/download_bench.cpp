// The download into a file (libcurl client, SHA-256 of the stream, progress sink), as the installer
// and update downloads use it, against `curl -o` fetching the same file from the same loopback server. Both sides alternate in
// one run, so the ratio holds while the machine's speed drifts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/http_clients.h"
#include "net/sha256.h"
#include "support/loopback_http_server.h"

using namespace vellumo;
using Clock = std::chrono::steady_clock;

namespace {

double curlCli(const std::string& url, const std::string& dest) {
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "-s", "-o", dest.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::size_t size = 128u << 20;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    Sha256 h;
    h.update(body);
    const std::string digest = h.hexDigest();

    testing::LoopbackHttpServer server(
        [&](const testing::ReceivedRequest&, testing::LoopbackHttpServer::Connection& c) { testing::LoopbackHttpServer::serveBytes(c, body); });
    const auto dir = std::filesystem::temp_directory_path() / ("vellumo-download-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string url = server.url("/file");
    const std::string dest = (dir / "ours").string();

    std::vector<double> ours, theirs, ratio;
    curlCli(url, (dir / "warm").string());
    for (int i = 0; i < 7; ++i) {
        const auto t0 = Clock::now();
        DownloadResult got = downloadToFile({.request = {.url = url},
                                             .client = kDownloadClient,
                                             .createFile = [&](const HttpResponse&) -> Result<std::string> { return dest; }});
        if (got.failure) {
            std::fprintf(stderr, "%s\n", got.failure->error.text().c_str());
            return 1;
        }
        if (toHex(got.file->sha256) != digest) {
            std::fprintf(stderr, "digest mismatch\n");
            return 1;
        }
        const double o = std::chrono::duration<double>(Clock::now() - t0).count();
        const double c = curlCli(url, (dir / "curl").string());
        ours.push_back(o);
        theirs.push_back(c);
        ratio.push_back(o / c);
    }
    std::filesystem::remove_all(dir);
    std::printf("download of %zu MiB over loopback\n  curl -o:       median %.3f s\n"
                "  downloadToFile: median %.3f s (SHA-256 of the stream, checked)\n"
                "  time ratio ours/curl: median %.2f (min %.2f, max %.2f)\n",
                size >> 20, median(theirs), median(ours), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
}
