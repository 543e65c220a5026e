#include <QGuiApplication>
#include <QSessionManager>

#include "shell/session_end.h"

namespace vellumo {

// Windows asks with WM_QUERYENDSESSION, which Qt turns into commitDataRequest; answering it the
// way "退出" does lets the hidden windows close instead of refusing.
void installSessionEndSignals() {}

void watchSessionEnd(QObject* parent, std::function<void()> onEnd) {
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, parent,
                     [onEnd = std::move(onEnd)](QSessionManager&) { onEnd(); });
}

}  // namespace vellumo
