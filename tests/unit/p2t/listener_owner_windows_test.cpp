// Whose listener answers on a loopback port, from the system's TCP table: the process the client
// started or one in its job, never a listener of any other process.
#include "p2t/listener_owner.h"

#include <winsock2.h>

#include <memory>
#include <string>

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

TEST(ListenerOwner, TheChildsOwnListenerAndOneInItsJobAreItsAndNothingElseIs) {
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
