#pragma once
// Counting the bytes of one download and telling the log how it goes, at most every 2 seconds.
// Used by the installer download and the update download alike.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log_func.h"

namespace vellumo {

inline constexpr double kBytesPerMB = 1048576.0;
inline constexpr auto kProgressLogInterval = std::chrono::seconds(2);

// "45s", "1m5s", "1h0m7s": rounded to whole seconds, larger units left out while zero.
std::string formatDuration(std::chrono::nanoseconds d);

struct DownloadProgress {
    std::int64_t written = 0;
    std::int64_t total = -1;  // the declared length; -1 when none was declared
    LogFunc logf;
    std::string scope;
    SteadyClock::time_point started;
    SteadyClock::time_point lastLog;
    NowFunc now = systemNow();

    // Starts counting now: started and lastLog both set to the current time.
    DownloadProgress(std::int64_t total, LogFunc logf, std::string scope, NowFunc now = systemNow());

    // Always takes the whole block; never fails.
    std::size_t Write(std::string_view block);

    // "下载完成: %.1f MB，用时 %s".
    std::string finishedLine() const;
};

}  // namespace vellumo
