/*
 * Carries work from any thread to the GUI thread through a target object that lives there. A
 * blocking run registers a one-shot slot, posts the work and sleeps until the slot is answered by
 * the finished work or by detach, or until the bound runs out. One lock guards the attached state
 * and another the set of waiting slots.
 */
#include "shell/gui_thread.h"

#include <utility>

#include <QObject>
#include <QThread>

namespace vellumo {

std::string describeBound(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    // Whole seconds only: 10000 gives "10 s", 1500 stays "1500 ms".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

GuiThread::~GuiThread() {
    delete target_;
}

void GuiThread::attach() {
    std::unique_lock lock(mu_);
    if (!target_) target_ = new QObject;
    attached_ = true;
}

void GuiThread::detach() {
    {
        std::unique_lock lock(mu_);
        attached_ = false;
    }
    // Swapped out after attached_ is cleared: a worker that registers later finds its post
    // refused, so none is left waiting. Answering happens outside the lock that woken workers take
    // to forget their slot.
    std::set<Slot> waiting;
    {
        std::lock_guard lock(waitMu_);
        waiting.swap(waiting_);
    }
    for (const Slot& s : waiting) s->answer(Error(kClosingText));
}

bool GuiThread::attached() const {
    std::shared_lock lock(mu_);
    return attached_;
}

bool GuiThread::isGuiThread() const {
    std::shared_lock lock(mu_);
    return target_ && QThread::currentThread() == target_->thread();
}

bool GuiThread::post(std::function<void()> f) {
    std::shared_lock lock(mu_);
    if (!attached_) return false;
    // Checked again when it runs: work queued just before the end must not touch a torn-down GUI.
    return QMetaObject::invokeMethod(
        target_,
        [this, f = std::move(f)] {
            if (attached()) f();
        },
        Qt::QueuedConnection);
}

MaybeError GuiThread::run(std::function<void()> f, std::string_view what, std::chrono::milliseconds bound) {
    {
        std::shared_lock lock(mu_);
        if (!attached_) return Error(kClosingText);
        if (QThread::currentThread() == target_->thread()) {
            // f may call back into this object, even detach, which would deadlock on a lock still
            // held here.
            lock.unlock();
            f();
            return std::nullopt;
        }
    }
    auto slot = std::make_shared<OneShot<MaybeError>>();
    {
        std::lock_guard lock(waitMu_);
        // Registered before posting, so a detach right after the post still finds this slot.
        waiting_.insert(slot);
    }
    auto forget = [this, &slot] {
        std::lock_guard lock(waitMu_);
        waiting_.erase(slot);
    };
    const bool queued = post([slot, f = std::move(f)] {
        f();
        slot->answer(std::nullopt);
    });
    if (!queued) {
        forget();
        return Error(kClosingText);
    }
    std::optional<MaybeError> done = slot->waitFor(bound);
    forget();
    if (!done)
        return Error("timed out after " + describeBound(bound) + " waiting for the GUI thread to " + std::string(what));
    return *done;
}

}  // namespace vellumo
