#pragma once
// Whose is the listener on a loopback port: a service is taken as ours only when every listener a
// connection to 127.0.0.1:<port> could reach belongs to the process the client started (or to a
// process that one started). listener_owner_linux.cpp and listener_owner_windows.cpp implement it.

#include "oshelpers/process.h"

namespace vellumo {

// False when nothing listens there, when a listener belongs to any other process, or when the
// system's tables cannot be read.
bool loopbackListenerOwnedBy(const ChildProcess& owner, int port);

}  // namespace vellumo
