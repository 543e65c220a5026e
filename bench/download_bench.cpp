// The installer download (libcurl client, partial file, SHA-256 of the stream, progress sink)
// against `curl -o` fetching the same file from the same loopback server. Both sides alternate in
// one run, so the ratio holds while the machine's speed drifts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net/sha256.h"
#include "pyruntime/python_runtime.h"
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
    PythonRuntime runtime("3.12.10");

    std::vector<double> ours, unpinned, theirs, ratio, ratioUnpinned;
    curlCli(url, (dir / "warm").string());
    for (int i = 0; i < 7; ++i) {
        const auto t0 = Clock::now();
        if (auto err = runtime.downloadFile(url, (dir / "ours").string(), digest)) {
            std::fprintf(stderr, "%s\n", err->text().c_str());
            return 1;
        }
        const double o = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto t1 = Clock::now();
        if (auto err = runtime.downloadFile(url, (dir / "unpinned").string())) {
            std::fprintf(stderr, "%s\n", err->text().c_str());
            return 1;
        }
        unpinned.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
        const double c = curlCli(url, (dir / "curl").string());
        ours.push_back(o);
        theirs.push_back(c);
        ratio.push_back(o / c);
        ratioUnpinned.push_back(unpinned.back() / c);
    }
    std::filesystem::remove_all(dir);
    std::printf("download of %zu MiB over loopback\n  curl -o:          median %.3f s\n"
                "  downloadFile:     median %.3f s (with SHA-256 of the stream)\n"
                "  without the pin:  median %.3f s\n"
                "  ratio unpinned/curl: median %.2f\n"
                "  ratio ours/curl:  median %.2f (min %.2f, max %.2f)\n",
                size >> 20, median(theirs), median(ours), median(unpinned), median(ratioUnpinned), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
}
