// What every Pix2Text process is started with: the model homes and the switches that keep the
// toolkit quiet. The real toolkit's phase holds these files and variables against the real packages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pyruntime/model_homes.h"
#include "support/test_env.h"

namespace vellumo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Pair;

constexpr const char* kYaml = "sync: false\n";
constexpr const char* kJson = "{\"sync\": false}\n";
// What the newer YOLO package writes back once it has merged our file into its whole schema.
constexpr const char* kToolkitsJson = "{\n  \"settings_version\": \"0.0.8\",\n  \"sync\": false,\n  \"api_key\": \"\"\n}";

struct SettingsCase {
    const char* name;
    const char* yamlBefore;  // nullptr: no file
    const char* jsonBefore;
    const char* yamlAfter;
    const char* jsonAfter;
};

class QuietToolkitSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(QuietToolkitSettings, SayNoReportsAndKeepWhatAlreadySaysSo) {
    const SettingsCase& c = GetParam();
    TempDir dir;
    const fs::path settings = dir / "nested" / "toolkit-settings";
    if (c.yamlBefore) dir.write("nested/toolkit-settings/settings.yaml", c.yamlBefore);
    if (c.jsonBefore) dir.write("nested/toolkit-settings/settings.json", c.jsonBefore);

    const MaybeError err = writeQuietToolkitSettings(settings.string());
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(readFile(settings / "settings.yaml"), c.yamlAfter);
    EXPECT_EQ(readFile(settings / "settings.json"), c.jsonAfter);
    // Newer releases of the JSON reader keep their file in a subfolder of their own.
    EXPECT_EQ(readFile(settings / "Ultralytics" / "settings.json"), kJson);
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuietToolkitSettings,
    ::testing::Values(SettingsCase{"NoneYet", nullptr, nullptr, kYaml, kJson},
                      SettingsCase{"ReportsOn", "sync: true\nweights_dir: w\n", "{\"sync\": true}", kYaml, kJson},
                      // A reset by the toolkit puts its defaults back, reports on.
                      SettingsCase{"EmptyFiles", "", "", kYaml, kJson},
                      SettingsCase{"AsTheToolkitRewroteThem", "settings_version: 0.0.4\nsync: false\n", kToolkitsJson,
                                   "settings_version: 0.0.4\nsync: false\n", kToolkitsJson},
                      // "async: false" is no answer for "sync".
                      SettingsCase{"AnotherKeyEndingInSync", "async: false\n", "{\"async\": false}", kYaml, kJson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuietToolkitSettings, AFolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    dir.write("file", "x");
    EXPECT_TRUE(writeQuietToolkitSettings((dir / "file" / "toolkit-settings").string()));
}

TEST(Pix2TextEnv, NamesTheHomesAndTheQuietSwitchesUnderTheDataFolder) {
    TempDir dir;
    ScopedEnv local("LOCALAPPDATA", dir.path().string());
    const auto env = pix2textEnv();
    const std::map<std::string, std::string> vars(env.begin(), env.end());
    EXPECT_EQ(vars.size(), env.size()) << "a variable named twice";

    const fs::path data = dir / "VellumoClient";
    EXPECT_THAT(vars, Contains(Pair("PIX2TEXT_HOME", (data / "models" / "pix2text").string())));
    EXPECT_THAT(vars, Contains(Pair("HF_HUB_DISABLE_TELEMETRY", "1")));
    EXPECT_THAT(vars, Contains(Pair("YOLO_AUTOINSTALL", "false")));
    EXPECT_THAT(vars, Contains(Pair("YOLO_OFFLINE", "true")));
    EXPECT_THAT(vars, Contains(Pair("YOLO_CONFIG_DIR", (data / "toolkit-settings").string())));
    EXPECT_EQ(readFile(data / "toolkit-settings" / "settings.yaml"), kYaml);
    EXPECT_EQ(readFile(data / "toolkit-settings" / "settings.json"), kJson);
    EXPECT_EQ(readFile(data / "toolkit-settings" / "Ultralytics" / "settings.json"), kJson);
}

}  // namespace
}  // namespace vellumo::testing
