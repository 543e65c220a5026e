/*
 * Checks that wrapping an error keeps the earlier ones reachable through cause() and root(), and
 * that a Result answers consistently whether it was built from a value or from an Error.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace vellumo {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
    const Error cause("exit status 1");
    const Error wrapped = Error::wrap(cause, "pip 初始化失败: " + cause.text() + "\nout");
    const Error outer = Error::wrap(wrapped, "outer: " + wrapped.text());

    EXPECT_EQ(outer.text(), "outer: pip 初始化失败: exit status 1\nout");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->text(), wrapped.text());
    EXPECT_EQ(outer.root().text(), "exit status 1");
    EXPECT_EQ(cause.cause(), nullptr);
    // An error without a cause is its own root, and comparing addresses shows that root() refers
    // to that object and not to a copy.
    EXPECT_EQ(&cause.root(), &cause);
}

TEST(ErrorTest, ResultHoldsAValueOrAnError) {
    Result<int> good = 7;
    Result<int> bad = Error("boom");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 7);
    EXPECT_FALSE(good.maybeError().has_value());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "boom");
    EXPECT_EQ(bad.valueOr(3), 3);
    EXPECT_EQ(bad.maybeError()->text(), "boom");
}

}  // namespace
}  // namespace vellumo
