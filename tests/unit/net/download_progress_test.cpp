/*
 * Drives DownloadProgress with a clock moved by hand and a logger that records, so its timing can
 * be checked without waiting. The progress tests advance clock.t, write a block and then read
 * lines.got. Clock and Lines hand out callbacks that capture this, so both must outlive the
 * DownloadProgress that uses them.
 */
#include "net/download_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumo {
namespace {

using namespace std::chrono_literals;

struct Clock {
    SteadyClock::time_point t{};
    NowFunc func() {
        return [this] { return t; };
    }
};

struct Lines {
    std::vector<std::string> got;
    LogFunc func() {
        return [this](std::string_view scope, std::string_view line) { got.push_back(std::string(scope) + "|" + std::string(line)); };
    }
};

TEST(FormatDuration, RoundsToWholeSecondsAndDropsLeadingZeroUnits) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The total is rounded before it is split into units: 1h59m59.6s becomes 7200 s and prints as
    // 2h0m0s. Half a second rounds up, and a negative duration prints as 0s.
    for (const Case& tc : {Case{0s, "0s"}, Case{400ms, "0s"}, Case{500ms, "1s"}, Case{37s, "37s"}, Case{45s, "45s"},
                           Case{65s, "1m5s"}, Case{60s, "1m0s"}, Case{3607s, "1h0m7s"}, Case{3600s + 59min + 59s + 600ms, "2h0m0s"},
                           Case{-3s, "0s"}}) {
        EXPECT_EQ(formatDuration(tc.d), tc.text) << tc.d.count();
    }
}

TEST(DownloadProgress, LogsAtMostEveryTwoSecondsWithTheAverageSpeed) {
    Clock clock;
    Lines lines;
    DownloadProgress p(26214400, lines.func(), "Python安装", clock.func());
    const std::string block(1048576, 'x');

    clock.t += 1s;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.Write(block), block.size());  // too early for a line
    clock.t += 1500ms;
    p.Write(block);  // 5 MB after 2.5 s: the first line
    clock.t += 1s;
    p.Write(block);  // 1 s after that line: quiet again
    EXPECT_EQ(p.written, 6 * 1048576);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0], "Python安装|已下载 5.0 / 25.0 MB (20%) - 2.00 MB/s");

    clock.t += 1s;
    p.Write("");  // 2 s after the first line
    ASSERT_EQ(lines.got.size(), 2u);
    // The speed is the average since the start, 6 MB / 4.5 s = 1.33, and an empty write is enough
    // to bring out a line that is due. The same 4.5 s round to 5s in the finished line.
    EXPECT_EQ(lines.got[1], "Python安装|已下载 6.0 / 25.0 MB (24%) - 1.33 MB/s");
    EXPECT_EQ(p.finishedLine(), "下载完成: 6.0 MB，用时 5s");
}

TEST(DownloadProgress, ShortFormWithoutDeclaredLengthAndSilentWithoutLogger) {
    Clock clock;
    Lines lines;
    DownloadProgress p(-1, lines.func(), "自动更新", clock.func());
    clock.t += 3s;
    // This is 1572864 bytes, or 1.5 MB, over 3 s. A length of -1 drops the total and the
    // percentage.
    p.Write(std::string(3 * 1048576 / 2, 'x'));
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0], "自动更新|已下载 1.5 MB - 0.50 MB/s");

    DownloadProgress quiet(100, nullptr, "x", clock.func());
    clock.t += 10s;
    EXPECT_EQ(quiet.Write("abc"), 3u);
    EXPECT_EQ(quiet.written, 3);
}

}  // namespace
}  // namespace vellumo
