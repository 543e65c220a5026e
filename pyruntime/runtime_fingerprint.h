#pragma once
// What the private Python looked like when a full pass of the readiness checks accepted it, read
// from the file system alone: the interpreter file, every installed distribution with its version
// and the size of its RECORD, and the client's pip constraints. No interpreter runs.

#include <string>

namespace vellumo {

// The fingerprint of the runtime whose interpreter is `pythonExe`, as lower-case hex; empty when
// the interpreter or its site-packages folder cannot be found (nothing then can be trusted).
std::string runtimeFingerprint(const std::string& pythonExe);

}  // namespace vellumo
