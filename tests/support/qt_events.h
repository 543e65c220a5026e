#pragma once
// For the shell's tests, whose GUI thread is the test's own: its events run only when pumped.

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

namespace vellumo::testing {

// Processes GUI events until `done` holds; false when `bound` ran out first.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vellumo::testing
