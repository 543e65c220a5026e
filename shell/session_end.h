#pragma once
// The session ending under the program: on Linux SIGTERM, SIGINT and SIGHUP. The program then
// quits the way the tray's "退出" does.

#include <functional>

class QObject;

namespace vellumo {

// Installs the signal handlers; a signal that arrives before watchSessionEnd is kept and acted
// upon once the event loop runs.
void installSessionEndSignals();

// Calls onEnd on the GUI thread when the session ends. The application must exist.
void watchSessionEnd(QObject* parent, std::function<void()> onEnd);

}  // namespace vellumo
