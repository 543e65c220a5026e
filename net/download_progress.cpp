/*
 * Counts the bytes of a download and logs amount, speed and, when the total is known, the share
 * done. The clock comes in as a function; the constructor reads it once, so the total time and the
 * first log interval start together.
 */
#include "net/download_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellumo {

std::string formatDuration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // Half a second and more rounds up, the way a duration is rounded to whole seconds.
    const long long s = d <= nanoseconds(0) ? 0 : duration_cast<seconds>(d + milliseconds(500)).count();
    // 59.5 s has become 60 by now and prints as "1m0s"; 3607 s prints as "1h0m7s", keeping the
    // zero minutes between hours and seconds.
    const long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
    if (m > 0) return fmt::format("{}m{}s", m, sec);
    return fmt::format("{}s", sec);
}

DownloadProgress::DownloadProgress(std::int64_t total_, LogFunc logf_, std::string scope_, NowFunc now_)
    : total(total_), logf(std::move(logf_)), scope(std::move(scope_)), now(std::move(now_)) {
    started = now();
    lastLog = started;
}

std::size_t DownloadProgress::Write(std::string_view block) {
    written += static_cast<std::int64_t>(block.size());
    // Without a log function the bytes still count: finishedLine and the size bound in
    // downloadToFile read written.
    if (!logf) return block.size();
    const auto t = now();
    if (t - lastLog < kProgressLogInterval) return block.size();
    const double elapsed = std::max(std::chrono::duration<double>(t - started).count(), 0.001);
    const double mb = static_cast<double>(written) / kBytesPerMB;
    const double speed = mb / elapsed;
    // A total of 0 or -1 allows no percentage, so the other branch logs the amount alone.
    if (total > 0) {
        logf(scope, fmt::format("已下载 {:.1f} / {:.1f} MB ({:.0f}%) - {:.2f} MB/s", mb,
                                static_cast<double>(total) / kBytesPerMB,
                                100.0 * static_cast<double>(written) / static_cast<double>(total), speed));
    } else {
        logf(scope, fmt::format("已下载 {:.1f} MB - {:.2f} MB/s", mb, speed));
    }
    lastLog = t;
    return block.size();
}

std::string DownloadProgress::finishedLine() const {
    return fmt::format("下载完成: {:.1f} MB，用时 {}", static_cast<double>(written) / kBytesPerMB,
                       formatDuration(now() - started));
}

}  // namespace vellumo
