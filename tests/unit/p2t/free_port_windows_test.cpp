// The loopback listen test on Windows, where a plain bind may share a port someone else holds.
#include "p2t/free_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include <gtest/gtest.h>

namespace vellumo {
namespace {

class Winsock {
public:
    Winsock() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~Winsock() {
        if (ok_) WSACleanup();
    }
    bool ok() const { return ok_; }

private:
    WSADATA data_{};
    bool ok_ = false;
};

// A listener on `address`:`port` (0: any free port) with SO_REUSEADDR when asked; closed with it.
class Listener {
public:
    Listener(u_long address, int port, bool reuse) {
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s_ == INVALID_SOCKET) return;
        BOOL on = TRUE;
        if (reuse) ::setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(address);
        if (::bind(s_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s_, 1) != 0) {
            close();
            return;
        }
        int len = sizeof addr;
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    bool ok() const { return s_ != INVALID_SOCKET; }
    int port() const { return port_; }

private:
    SOCKET s_ = INVALID_SOCKET;
    int port_ = 0;
};

TEST(FreePortWindows, APortBecomesFreeWhenItsListenerCloses) {
    Winsock ws;
    ASSERT_TRUE(ws.ok());
    Listener held(INADDR_LOOPBACK, 0, false);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(canListenOnLoopback(held.port()));
    held.close();
    EXPECT_TRUE(canListenOnLoopback(held.port()));
    EXPECT_TRUE(canListenOnLoopback(held.port())) << "the test's own listener is closed at once";
}

TEST(FreePortWindows, PortsHeldInAnyWayAreTaken) {
    Winsock ws;
    ASSERT_TRUE(ws.ok());
    const struct {
        const char* name;
        u_long address;
        bool reuse;
    } cases[] = {
        {"loopback", INADDR_LOOPBACK, false},
        // Without SO_EXCLUSIVEADDRUSE on the test's side, Windows would let it bind over this one.
        {"loopback with SO_REUSEADDR", INADDR_LOOPBACK, true},
        {"every address", INADDR_ANY, false},
    };
    for (const auto& c : cases) {
        Listener held(c.address, 0, c.reuse);
        ASSERT_TRUE(held.ok()) << c.name;
        EXPECT_FALSE(canListenOnLoopback(held.port())) << c.name;
    }
}

// Windows' [::] sockets are IPv6-only by default: 127.0.0.1 stays bindable beside one, yet the port
// cannot be told apart from a dual-stack listener's, so it is not taken for free.
TEST(FreePortWindows, AnIPv6OnlyListenerTakesThePortToo) {
    Winsock ws;
    ASSERT_TRUE(ws.ok());
    Listener probe(INADDR_LOOPBACK, 0, false);  // a port free in both families, very likely
    ASSERT_TRUE(probe.ok());
    const int port = probe.port();
    probe.close();
    SOCKET s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<u_short>(port));
    addr.sin6_addr = in6addr_any;
    const bool held = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
    if (!held) {
        ::closesocket(s);
        GTEST_SKIP() << "cannot listen on [::]";
    }
    EXPECT_FALSE(canListenOnLoopback(port));
    ::closesocket(s);
    EXPECT_TRUE(canListenOnLoopback(port));
}

}  // namespace
}  // namespace vellumo
