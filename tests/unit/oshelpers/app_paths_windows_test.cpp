/*
 * Checks how the per-user folders are found on Windows by pointing environment variables at
 * scratch folders. LOCALAPPDATA wins when it has a value, then the profile folder with
 * AppData\Local below it, and homeDir still has an answer when USERPROFILE is missing too. The
 * variables must be set before the functions are called, and appDataDir also creates the folder it
 * returns.
 */
#include "oshelpers/app_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"
#include "support/test_env.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::utf8Path;

// Converted to UTF-16 first, because a narrow path would be read in the active code page and the
// Chinese names would not match.
bool isDir(const std::string& p) { return std::filesystem::is_directory(std::filesystem::path(toWide(p))); }

TEST(AppPathsWindows, LocalAppDataFromTheVariable) {
    TempDir dir;
    const std::string local = utf8Path(dir.path()) + "\\本地 Local";
    ScopedEnv env("LOCALAPPDATA", local);
    ASSERT_TRUE(localAppDataDir().ok());
    EXPECT_EQ(localAppDataDir().value(), local);
    EXPECT_EQ(appDataDir(), local + "\\VellumoClient");
    EXPECT_TRUE(isDir(local + "\\VellumoClient")) << "created with its missing parent";
    EXPECT_EQ(appDataDir(), local + "\\VellumoClient") << "an existing folder is fine";
}

TEST(AppPathsWindows, WithoutLocalAppDataTheProfileFolderIsUsed) {
    TempDir dir;
    const std::string home = utf8Path(dir.path()) + "\\用户 home";
    // An empty variable must count as unset, so both passes expect the same paths.
    for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("LOCALAPPDATA", unset);
        ScopedEnv profile("USERPROFILE", home);
        ASSERT_TRUE(homeDir().ok());
        EXPECT_EQ(homeDir().value(), home);
        EXPECT_EQ(localAppDataDir().value(), home + "\\AppData\\Local");
        EXPECT_EQ(appDataDir(), home + "\\AppData\\Local\\VellumoClient");
        EXPECT_TRUE(isDir(home + "\\AppData\\Local\\VellumoClient"));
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
    TempDir dir;
    // The added backslash must be gone from the result.
    ScopedEnv tmp("TMP", utf8Path(dir.path()) + "\\");
    EXPECT_EQ(tempDir(), utf8Path(dir.path()));
}

}  // namespace
}  // namespace vellumo
