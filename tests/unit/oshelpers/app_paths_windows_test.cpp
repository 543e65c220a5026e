#include "oshelpers/app_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"
#include "support/windows_test_env.h"

namespace vellumo {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

bool isDir(const std::string& p) { return std::filesystem::is_directory(std::filesystem::path(toWide(p))); }

TEST(AppPathsWindows, LocalAppDataFromTheVariable) {
    ScratchDir dir("lad");
    const std::string local = dir.path() + "\\本地 Local";
    ScopedEnv env("LOCALAPPDATA", local);
    ASSERT_TRUE(localAppDataDir().ok());
    EXPECT_EQ(localAppDataDir().value(), local);
    EXPECT_EQ(appDataDir(), local + "\\VellumoClient");
    EXPECT_TRUE(isDir(local + "\\VellumoClient")) << "created with its missing parent";
    EXPECT_EQ(appDataDir(), local + "\\VellumoClient") << "an existing folder is fine";
}

TEST(AppPathsWindows, WithoutLocalAppDataTheProfileFolderIsUsed) {
    ScratchDir dir("home");
    for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("LOCALAPPDATA", unset);
        ScopedEnv profile("USERPROFILE", dir.path());
        ASSERT_TRUE(homeDir().ok());
        EXPECT_EQ(homeDir().value(), dir.path());
        EXPECT_EQ(localAppDataDir().value(), dir.path() + "\\AppData\\Local");
        EXPECT_EQ(appDataDir(), dir.path() + "\\AppData\\Local\\VellumoClient");
        EXPECT_TRUE(isDir(dir.path() + "\\AppData\\Local\\VellumoClient"));
    }
}

TEST(AppPathsWindows, WithoutUserProfileTheKnownFolderIsAsked) {
    ScopedEnv env("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    auto home = homeDir();
    ASSERT_TRUE(home.ok()) << home.error().text();
    EXPECT_FALSE(home.value().empty());
    EXPECT_EQ(localAppDataDir().value(), home.value() + "\\AppData\\Local");
}

TEST(AppPathsWindows, TempDirFollowsTheSystemWithoutTrailingSeparator) {
    ScratchDir dir("tmp");
    ScopedEnv tmp("TMP", dir.path() + "\\");
    EXPECT_EQ(tempDir(), dir.path());
}

}  // namespace
}  // namespace vellumo
