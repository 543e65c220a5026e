// Whose listener answers on a loopback port, from the system's TCP table: the process the client
// started or one in its job, never a listener of any other process.
#include "p2t/listener_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2t/free_port.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

int freePort(int from) {
    for (int p = from; p < from + 200; ++p)
        if (canListenOnLoopback(p)) return p;
    return 0;
}

// Reads the child's output until `marker` has appeared.
bool waitFor(ChildProcess& child, const std::string& marker) {
    std::string seen;
    char buf[256];
    while (seen.find(marker) == std::string::npos) {
        auto n = child.readOut(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) return false;
        seen.append(buf, n.value());
    }
    return true;
}

std::unique_ptr<ChildProcess> startChild(std::vector<std::string> args) {
    auto child = ChildProcess::start({testing::testChild(), std::move(args), "", {}, ProcessOptions::Output::Merged});
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
    return child.ok() ? std::move(child).value() : nullptr;
}

// The owner the system's TCP table names for a listener of this very process; Wine's table may name
// none (or another number), and then nothing here can be checked.
bool tableNamesOwners() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0)
        return false;
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buf(size + 4096);
    size = static_cast<DWORD>(buf.size());
    bool named = false;
    if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) == NO_ERROR) {
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i)
            named = named || (static_cast<u_short>(t->table[i].dwLocalPort) == addr.sin_port &&
                              t->table[i].dwOwningPid == GetCurrentProcessId());
    }
    ::closesocket(s);
    return named;
}

TEST(ListenerOwner, TheChildsOwnListenerAndOneInItsJobAreItsAndNothingElseIs) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    if (!tableNamesOwners()) GTEST_SKIP() << "this system's TCP table does not name the owner of a listener (Wine)";

    const int own = freePort(23100);
    ASSERT_NE(own, 0);
    auto child = startChild({"listen", std::to_string(own), "out", "ready", "sleep", "60000"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(waitFor(*child, "ready")) << "the child never listened on " << own;
    EXPECT_TRUE(loopbackListenerOwnedBy(*child, own));

    // A listener of another process (this test) on another port is not the child's.
    const int other = freePort(own + 1);
    ASSERT_NE(other, 0);
    auto stranger = startChild({"listen", std::to_string(other), "out", "ready", "sleep", "60000"});
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(waitFor(*stranger, "ready"));
    EXPECT_FALSE(loopbackListenerOwnedBy(*child, other));
    EXPECT_TRUE(loopbackListenerOwnedBy(*stranger, other));

    // Nothing listening: nothing is ours.
    const int empty = freePort(other + 1);
    EXPECT_FALSE(loopbackListenerOwnedBy(*child, empty));

    // What the child started runs in its job: its listener counts as the child's.
    const int nested = freePort(empty + 1);
    auto parent = startChild({"grandchild-listen", std::to_string(nested), "sleep", "60000"});
    ASSERT_TRUE(parent);
    ASSERT_TRUE(waitFor(*parent, "pid "));
    bool owned = false;
    for (int i = 0; i < 100 && !owned; ++i, Sleep(100)) owned = loopbackListenerOwnedBy(*parent, nested);
    EXPECT_TRUE(owned) << "the grandchild's listener on " << nested << " was not found in the job";
    EXPECT_FALSE(loopbackListenerOwnedBy(*child, nested));

    child->kill();
    stranger->kill();
    parent->kill();
}

}  // namespace
}  // namespace vellumo
