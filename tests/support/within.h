#pragma once
// A bounded wait for a condition another thread brings about: polls `pred` until it holds or
// `limit` runs out, and answers whether it held. Callers name what they waited for in the failure.

#include <chrono>
#include <thread>

namespace vellumo::testing {

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace vellumo::testing
