#pragma once
// The road from worker threads to the Qt GUI thread. Work is queued to an object living on that
// thread; a worker that needs the work done waits for it at most a bound, and every waiting worker
// is answered at once when the application closes, so no worker waits on a GUI that has gone.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/one_shot.h"

class QObject;

namespace vellumo {

inline constexpr char kClosingText[] = "the application is closing";

class GuiThread {
public:
    // Long enough for the GUI thread to build a window under a loaded sanitizer build; far shorter
    // than anything a page would sit through.
    static constexpr std::chrono::milliseconds kWaitBound{10000};

    GuiThread() = default;
    // The program's one GuiThread lives until the process ends; others (tests) go with their owner.
    ~GuiThread();
    GuiThread(const GuiThread&) = delete;
    GuiThread& operator=(const GuiThread&) = delete;

    // On the GUI thread, once the application exists: work runs on this thread from here on.
    void attach();
    // On the GUI thread, when the application ends: nothing queued runs any more, and every worker
    // still waiting gets kClosingText.
    void detach();
    bool attached() const;
    bool isGuiThread() const;

    // Queues f for the GUI thread. False when detached: f will not run.
    bool post(std::function<void()> f);

    // Runs f on the GUI thread (at once when already there) and waits for it at most `bound`. The
    // error of a wait that ran out names `what` ("show the window main"); f may still run later,
    // so it must own what it uses.
    MaybeError run(std::function<void()> f, std::string_view what, std::chrono::milliseconds bound = kWaitBound);

private:
    using Slot = std::shared_ptr<OneShot<MaybeError>>;

    mutable std::shared_mutex mu_;
    bool attached_ = false;     // guarded by mu_
    QObject* target_ = nullptr;

    std::mutex waitMu_;
    std::set<Slot> waiting_;  // guarded by waitMu_
};

// "10 s", "250 ms": bounds as the error texts show them.
std::string describeBound(std::chrono::milliseconds bound);

}  // namespace vellumo
