/*
 * Writes a system clock time as local wall-clock text in two layouts. Both go through localTime,
 * which yields the calendar fields and the UTC offset in force at that moment; only the RFC 3339
 * form uses the offset.
 */
#include "base/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace vellumo {

namespace {

struct Local {
    std::tm tm{};
    long offsetSeconds = 0;  // east of UTC
};

Local localTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    Local l;
#ifdef _WIN32
    localtime_s(&l.tm, &secs);
    std::tm utc{};
    gmtime_s(&utc, &secs);
    // Both mktime calls must apply the same daylight saving rule, or the difference would be off
    // by that shift.
    utc.tm_isdst = l.tm.tm_isdst;
    std::tm local = l.tm;
    // mktime reads both as local time, so their distance is the offset: 17:00 against 09:00 gives
    // 28800.
    l.offsetSeconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
#else
    localtime_r(&secs, &l.tm);
    l.offsetSeconds = l.tm.tm_gmtoff;
#endif
    return l;
}

}  // namespace

std::string formatRFC3339Local(std::chrono::system_clock::time_point t) {
    const Local l = localTime(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                                  l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
    if (l.offsetSeconds == 0) return out + "Z";
    // The sign is taken off before dividing: -12600 becomes 210 minutes, written "-03:30".
    const long mins = (l.offsetSeconds < 0 ? -l.offsetSeconds : l.offsetSeconds) / 60;
    return out + fmt::format("{}{:02}:{:02}", l.offsetSeconds < 0 ? '-' : '+', mins / 60, mins % 60);
}

std::string formatLocalStamp(std::chrono::system_clock::time_point t) {
    const Local l = localTime(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1, l.tm.tm_mday,
                       l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

}  // namespace vellumo
