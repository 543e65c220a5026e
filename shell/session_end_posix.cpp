/*
 * Moves the work of ending the session out of signal context: the handler writes to a pipe, and a
 * notifier on its read end runs the callback from the event loop. Installation has to come first,
 * since watching without a pipe does nothing.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "shell/session_end.h"

namespace vellumo {

namespace {

// A self-pipe: the handler only writes one byte, the event loop does the rest.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void installSessionEndSignals() {
    if (g_pipe[0] >= 0) return;
    // Non-blocking, so a full pipe can't hang the handler and the draining read returns once the
    // pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void watchSessionEnd(QObject* parent, std::function<void()> onEnd) {
    if (g_pipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [onEnd = std::move(onEnd)] {
        char buf[16];
        bool any = false;
        while (::read(g_pipe[0], buf, sizeof buf) > 0) any = true;
        // Several signals drained in one go call onEnd once.
        if (any) onEnd();
    });
}

}  // namespace vellumo
