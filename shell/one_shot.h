#pragma once
// A single answer handed from one thread to another: the first answer wins, later ones are
// ignored, and the waiting side can give up after a bound. Everything that ends an operation (its
// own finish, the application closing, the GUI never getting to it) answers the same slot, so the
// waiter wakes whichever comes first.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vellumo {

template <class T>
class OneShot {
public:
    // False when an answer was already there.
    bool answer(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_) return false;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
        return true;
    }

    bool answered() const {
        std::lock_guard lock(mu_);
        return value_.has_value();
    }

    // The answer, or nothing when `bound` ran out first.
    template <class Rep, class Period>
    std::optional<T> waitFor(std::chrono::duration<Rep, Period> bound) const {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, bound, [this] { return value_.has_value(); })) return std::nullopt;
        return value_;
    }

    // Only for answers that are guaranteed to come (see the callers).
    T wait() const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<T> value_;
};

}  // namespace vellumo
