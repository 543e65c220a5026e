#pragma once
// Time as the caches see it. Tests hand in a clock they move by hand instead of sleeping.

#include <chrono>
#include <functional>

namespace vellumo {

using SteadyClock = std::chrono::steady_clock;
using NowFunc = std::function<SteadyClock::time_point()>;

inline NowFunc systemNow() {
    return [] { return SteadyClock::now(); };
}

}  // namespace vellumo
