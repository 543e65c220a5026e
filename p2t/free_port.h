#pragma once

namespace vellumo {

// Whether a TCP listener can be opened on 127.0.0.1:port right now; the listener is closed at once.
bool canListenOnLoopback(int port);

}  // namespace vellumo
