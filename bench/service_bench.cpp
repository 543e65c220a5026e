// The service against its references, on the fake interpreter and the fake Pix2Text service:
//   recognition of a 1 MB PNG through Pix2TextRunner::RecognizeImage vs `curl -F` of the same file
//   to the same service; a batch of PDFs through StartBatchConvert vs the very commands it ran,
//   replayed from a shell loop.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "bench_util.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/fake_runtime.h"

using namespace vellumo;
using namespace vellumo::bench;
namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path root = fs::temp_directory_path() / fmt::format("vellumo-service-bench-{}", ::getpid());
    Scratch() { fs::create_directories(root); }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// `size` bytes of noise behind a PNG signature: the service and the workflow pass them on untouched.
void writeNoisePng(const fs::path& path, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char& b : bytes) b = static_cast<char>(rng());
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    std::ofstream(path, std::ios::binary) << bytes;
}

void recognition(Pix2TextRunner& runner, const fs::path& dir) {
    const char* metric = "recognition of a 1 MB PNG (RecognizeImage), time vs `curl -F`";
    // The service's port from 21900 up: away from the default, which a running client may hold.
    if (auto err = runner.Start(21900)) {
        rowNotMeasured(metric, "<= 1.2", "the fake service did not start: " + err->text());
        return;
    }
    const int64_t port = runner.Status().port;
    const fs::path png = dir / "formula.png";
    writeNoisePng(png, 1000000, 7);
    const std::vector<std::string> curl = {
        "curl", "-s", "-f", "-o", "/dev/null",
        "-F", "image=@" + png.string() + ";type=application/octet-stream",
        "--form-string", "file_type=text_formula", "--form-string", "resized_shape=768",
        "--form-string", "return_text=true", "--form-string", "embed_sep= $, $ ",
        "--form-string", "isolated_sep=\n$$\n,\n$$\n",
        fmt::format("http://127.0.0.1:{}/pix2text", port)};
    std::vector<double> ours, ref, ratio;
    runTimed(curl);
    (void)runner.RecognizeImage(png.string());
    for (int i = 0; i < 15; ++i) {
        const double r = runTimed(curl);
        const auto start = Clock::now();
        const Recognition got = runner.RecognizeImage(png.string());
        const double o = secondsSince(start);
        if (got.error) die("recognition failed: " + got.error->text());
        ours.push_back(o);
        ref.push_back(r);
        ratio.push_back(o / r);
    }
    note("recognition: ours median {:.1f} ms, curl -F median {:.1f} ms", median(ours) * 1e3, median(ref) * 1e3);
    const double m = median(ratio);
    row(metric, fmt::format("{:.1f} ms", median(ours) * 1e3), fmt::format("{:.1f} ms", median(ref) * 1e3), m, "<= 1.2",
        m <= 1.2);
    runner.Stop();
}

// The clipboard recognition workflow with the service running, once right after a recognition and
// once with the readiness answers gone stale: a service that answers needs no check, so both
// should take the same time, and no interpreter runs on the way.
void recognitionAfterExpiry(ClientService& service, Pix2TextRunner& runner, PythonRuntime& runtime,
                            const testing::FakePython& fake, const fs::path& dir) {
    const char* metric = "clipboard recognition with the readiness cache expired, time vs right after (interpreter runs)";
    if (auto err = runner.Start(21950)) {
        rowNotMeasured(metric, "<= 1.1, 0 runs", "the fake service did not start: " + err->text());
        return;
    }
    // A clipboard that always holds the same PNG: xclip stood in for by a script on PATH.
    const fs::path png = dir / "clip.png";
    writeNoisePng(png, 200000, 11);
    const std::string path = putClipboardStandInOnPath(dir / "tools", png);

    const auto timed = [&] {
        const auto start = Clock::now();
        auto [result, err] = service.RecognizeClipboardImage();
        if (err) die("recognition failed: " + err->text());
        return secondsSince(start);
    };
    (void)timed();
    std::vector<double> expired, warm, ratio;
    std::size_t runs = 0;
    // Each measured recognition follows another one; which of the pair goes first alternates, so
    // neither gains from its place.
    const auto afterExpiry = [&] {
        runtime.invalidateReadyCache();
        fake.clearCalls();
        expired.push_back(timed());
        runs += fake.calls().size();
    };
    for (int i = 0; i < 15; ++i) {
        if (i % 2 == 0) {
            afterExpiry();
            warm.push_back(timed());
        } else {
            warm.push_back(timed());
            afterExpiry();
        }
        ratio.push_back(expired.back() / warm.back());
    }
    ::setenv("PATH", path.c_str(), 1);
    runner.Stop();
    note("recognition after expiry: median {:.1f} ms, right after {:.1f} ms, {} interpreter runs in {} recognitions; "
         "ratios {:.2f}",
         median(expired) * 1e3, median(warm) * 1e3, runs, expired.size(), fmt::join(ratio, " "));
    const double m = median(ratio);
    row(metric, fmt::format("{:.1f} ms ({} runs)", median(expired) * 1e3, runs), fmt::format("{:.1f} ms", median(warm) * 1e3),
        m, "<= 1.1, 0 runs", m <= 1.1 && runs == 0);
}

void batch(ClientService& service, const testing::FakePython& fake, const std::string& python, const fs::path& dir,
           int count) {
    const std::string metric = fmt::format("batch of {} PDFs (StartBatchConvert), time vs the same commands from sh", count);
    fs::create_directories(dir / "docs");
    std::vector<std::string> pdfs;
    for (int i = 0; i < count; ++i) {
        const fs::path p = dir / "docs" / fmt::format("paper-{:03}.pdf", i);
        std::ofstream(p, std::ios::binary) << "%PDF-1.4\n";
        pdfs.push_back(p.string());
    }
    fake.clearCalls();
    const auto start = Clock::now();
    auto started = service.StartBatchConvert(pdfs, (dir / "out").string(), "en");
    if (started.second) die("the batch did not start: " + started.second->text());
    const auto limit = Clock::now() + std::chrono::minutes(10);
    BatchStatus status;
    for (;;) {
        status = service.GetBatchStatus();
        if (!status.Running) break;
        if (Clock::now() > limit) die("the batch is still running after 10 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double ours = secondsSince(start);
    if (status.Done != count) die(fmt::format("the batch converted {} of {}: {}", status.Done, count, status.Message));
    const auto calls = fake.calls();

    // The same interpreter runs, one after the other.
    const fs::path script = dir / "replay.sh";
    {
        std::ofstream out(script);
        for (const auto& argv : calls) {
            out << shellQuote(python);
            for (const auto& a : argv) out << ' ' << shellQuote(a);
            out << " >/dev/null 2>&1\n";
        }
    }
    const double ref = runTimed({"sh", script.string()});
    note("batch: ours {:.2f} s, sh replay of the {} interpreter runs {:.2f} s ({:.1f} per PDF)", ours, calls.size(), ref,
         static_cast<double>(calls.size()) / count);
    row(metric, fmt::format("{:.2f} s", ours), fmt::format("{:.2f} s", ref), ours / ref, "<= 1.5", ours / ref <= 1.5);
}

}  // namespace

int main() {
    Scratch scratch;
    ::setenv("LOCALAPPDATA", scratch.root.c_str(), 1);
    PythonRuntime runtime(std::string(kPythonVersion), runtimeSources());
    const std::string python = runtime.PythonPath().value();
    const testing::FakePython fake(fs::path(python).parent_path().parent_path());
    fake.install(Json{
        {"modules", {"PIL", "pix2text", "anyio", "fastapi", "starlette", "uvicorn", "multipart"}},
        {"packages",
         {{"pix2text", "1.1.4"}, {"pillow", "10.0.0"}, {"anyio", "4.0.0"}, {"fastapi", "0.110.0"},
          {"starlette", "0.36.0"}, {"uvicorn", "0.29.0"}, {"python-multipart", "0.0.9"}}},
        {"pix2text", {{"predict", {{"lines", {"predict done"}}, {"markdown", nullptr}}}}},
    });
    Pix2TextRunner runner(runtime);
    ClientService service(runtime, runner);

    recognition(runner, scratch.root);
    recognitionAfterExpiry(service, runner, runtime, fake, scratch.root);
    const char* count = std::getenv("VELLUMO_BENCH_BATCH");
    batch(service, fake, python, scratch.root, count ? std::atoi(count) : 200);
    service.Shutdown();
}
