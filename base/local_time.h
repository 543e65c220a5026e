#pragma once
// Local wall-clock time as the client writes it.

#include <chrono>
#include <string>

namespace vellumo {

// RFC 3339 local time to the second with the offset ("Z" for a zero offset): 2025-03-04T09:05:07+08:00.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

// "2006/01/02 15:04:05" in local time.
std::string formatLocalStamp(std::chrono::system_clock::time_point t);

}  // namespace vellumo
