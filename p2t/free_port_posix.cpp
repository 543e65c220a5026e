#include "p2t/free_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumo {

namespace {

// A listener on the wildcard of `family` at `port`: bound, listened on, closed at once. An
// IPv6-only one is asked for so that it does not also take the IPv4 port tried beside it.
bool canListen(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No IPv6 on this machine: nothing can hold an IPv6 port.
    if (fd < 0) return family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    // As the service's own listener does: a port whose last connection lingers in TIME_WAIT is free.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_any;
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        // IPv6 switched off for the machine: the same as none.
        if (!ok && errno == EADDRNOTAVAIL) ok = true;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool canListenOnLoopback(int port) {
    // A listener on [::] that is IPv6-only lets our 127.0.0.1 bind succeed, yet the system's tables
    // cannot tell it from a dual-stack one, so the ownership check would refuse the service on every
    // start: a port held in either family is not free.
    return canListen(AF_INET, port) && canListen(AF_INET6, port);
}

}  // namespace vellumo
