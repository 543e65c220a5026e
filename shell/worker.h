#pragma once
// Bridge calls, tray actions and hooks run here, never on the GUI thread. A thread per task: calls
// can block for minutes (installation, conversion), so no pool cap may make one call wait for
// another.

#include <functional>

namespace vellumo {

// Runs `task` on a new detached thread. Returns false when no thread could be started.
bool runOnWorker(std::function<void()> task);

}  // namespace vellumo
