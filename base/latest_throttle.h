#pragma once
// Passes on at most one value per interval, always the newest one: a flood of progress reports
// becomes a steady trickle without a timer thread. What was held back comes out of flush(), which
// the producer calls when it is done, so the last value is never lost.

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace vellumo {

template <class T>
class LatestThrottle {
public:
    explicit LatestThrottle(SteadyClock::duration interval, NowFunc now = systemNow())
        : interval_(interval), now_(std::move(now)) {}

    // The value to send now, or nothing when one went out less than an interval ago (the value is
    // then kept, replacing any older one kept before).
    std::optional<T> offer(T value) {
        std::lock_guard lock(mu_);
        const auto now = now_();
        if (!lastSent_ || now - *lastSent_ >= interval_) {
            lastSent_ = now;
            pending_.reset();
            return value;
        }
        pending_ = std::move(value);
        return std::nullopt;
    }

    // The value held back, if any.
    std::optional<T> flush() {
        std::lock_guard lock(mu_);
        std::optional<T> out = std::move(pending_);
        pending_.reset();
        if (out) lastSent_ = now_();
        return out;
    }

private:
    std::mutex mu_;
    SteadyClock::duration interval_;
    NowFunc now_;
    std::optional<SteadyClock::time_point> lastSent_;
    std::optional<T> pending_;
};

}  // namespace vellumo
