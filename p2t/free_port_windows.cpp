#include "p2t/free_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vellumo {

namespace {

bool canListen(int family, int port) {
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    // No IPv6 on this machine: nothing can hold an IPv6 port.
    if (s == INVALID_SOCKET) return family == AF_INET6 && ::WSAGetLastError() == WSAEAFNOSUPPORT;
    // Without it Windows would let this bind share a port another program holds.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
    } else {
        DWORD v6only = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<u_short>(port));
        addr.sin6_addr = in6addr_any;
        ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
        if (!ok && ::WSAGetLastError() == WSAEADDRNOTAVAIL) ok = true;
    }
    ::closesocket(s);
    return ok;
}

}  // namespace

bool canListenOnLoopback(int port) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
    // Windows' [::] sockets are IPv6-only by default: they leave 127.0.0.1 free to bind, yet the
    // ownership check cannot tell them from a dual-stack listener. A port held in either family is
    // not free.
    return canListen(AF_INET, port) && canListen(AF_INET6, port);
}

}  // namespace vellumo
