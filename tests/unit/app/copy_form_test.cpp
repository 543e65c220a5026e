// Copy forms and the settings file that keeps the chosen one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/copy_form.h"
#include "app/settings.h"
#include "base/file_text.h"
#include "base/json.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

// Checks the rules for copying formulas and the file that stores the user's choice of form. The
// first two tests walk rows of a JSON fixture from the source tree and compare each with what the
// parsing and wrapping functions return; they demand a non-empty list first, since a loop over no
// rows would pass. The settings tests write bytes or save settings in a temporary folder, load
// them again and look at both the values and the collected log lines.
Json fixture() {
    auto bytes = readFileBytes(VELLUMO_SOURCE_DIR "/tests/fixtures/formula_forms.json");
    EXPECT_TRUE(bytes.ok());
    return Json::parse(bytes.valueOr("{}"));
}

TEST(CopyFormTest, TellsALoneFormulaFromMixedText) {
    const Json table = fixture();
    ASSERT_FALSE(table["formulas"].empty());
    for (const Json& row : table["formulas"]) {
        const auto got = loneFormula(row["text"].get<std::string>());
        // A null formula in the row means the text must not count as a lone formula.
        if (row["formula"].is_null()) {
            EXPECT_FALSE(got.has_value()) << row["name"] << ": " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<none>"), row["formula"].get<std::string>()) << row["name"];
        }
    }
}

TEST(CopyFormTest, EachFormWrapsOnlyALoneFormula) {
    const Json table = fixture();
    ASSERT_FALSE(table["copies"].empty());
    for (const Json& row : table["copies"]) {
        const auto form = parseCopyForm(row["form"].get<std::string>());
        ASSERT_TRUE(form.has_value()) << row["form"];
        // The name has to survive the trip to the enum and back, or a saved choice could not be
        // read again.
        EXPECT_EQ(copyFormName(*form), row["form"].get<std::string>());
        EXPECT_EQ(textForCopy(row["text"].get<std::string>(), *form), row["copied"].get<std::string>()) << row;
    }
    EXPECT_FALSE(parseCopyForm("Dollar").has_value());
    EXPECT_FALSE(parseCopyForm("").has_value());
}

class SettingsFileTest : public ::testing::Test {
protected:
    vellumo::testing::TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in order of
    // declaration.
    std::string path = (dir.path() / "settings.json").string();
    std::vector<std::string> logged;
    LogFunc log = [this](std::string_view scope, std::string_view line) {
        logged.push_back(std::string(scope) + ": " + std::string(line));
    };
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next load.
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

TEST_F(SettingsFileTest, AMissingFileMeansTheDefaultsQuietly) {
    EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::AsRecognised);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SettingsFileTest, TheWarmUpIsOnUnlessTurnedOffAndAWrongValueIsDamage) {
    EXPECT_TRUE(loadSettings(path, log).warmUpService) << "on by default";
    // saveSettings returns an error or nothing, so has_value() being false means the write worked.
    ASSERT_FALSE(saveSettings(path, {CopyForm::Dollar, false}).has_value());
    const ClientSettings off = loadSettings(path, log);
    EXPECT_FALSE(off.warmUpService);
    EXPECT_EQ(off.copyForm, CopyForm::Dollar) << "one choice kept beside the other";
    write(R"({"copyForm": "dollar"})");  // a file an earlier release wrote
    EXPECT_TRUE(loadSettings(path, log).warmUpService);
    EXPECT_TRUE(logged.empty());
    // A string where a boolean belongs: the default comes back, and this load adds the only log
    // line so far.
    write(R"({"copyForm": "dollar", "warmUpService": "no"})");
    EXPECT_TRUE(loadSettings(path, log).warmUpService);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SettingsFileTest, AChoiceSurvivesAWriteAndARead) {
    ASSERT_FALSE(saveSettings(path, {CopyForm::Bracket}).has_value());
    EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::Bracket);
    ASSERT_FALSE(saveSettings(path, {CopyForm::Dollar}).has_value());  // replaces the old file
    EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::Dollar);
    EXPECT_TRUE(logged.empty());
    // Nothing is left beside it from the writes.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsFileTest, ADamagedFileMeansTheDefaultsAndOneLogLine) {
    // The cases fail for different reasons. The last is well-formed JSON with a known form, so
    // only its size of over 100 KiB can rule it out. The binary case passes its length of 3,
    // because the leading zero byte would otherwise end the string at once.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut short", R"({"copyForm": "dol)"},
        {"not an object", R"(["dollar"])"},
        {"unknown form", R"({"copyForm": "sideways"})"},
        {"form of the wrong kind", R"({"copyForm": 3})"},
        {"not UTF-8", "{\"copyForm\": \"\xff\"}"},
        {"binary junk", std::string("\0\x01\x02", 3)},
        {"far too large", "{\"pad\": \"" + std::string(100 * 1024, 'x') + "\", \"copyForm\": \"dollar\"}"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the count of one below belongs to this load alone.
        logged.clear();
        write(c.bytes);
        EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::AsRecognised) << c.name;
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_NE(logged[0].find("设置文件已损坏"), std::string::npos) << logged[0];
    }
    // Unknown keys are no damage: a newer client's file still gives this one its choice.
    logged.clear();
    write(R"({"copyForm": "paren", "later": true})");
    EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::Paren);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SettingsFileTest, AWriteThatCannotHappenIsAnErrorAndKeepsTheOldFile) {
    ASSERT_FALSE(saveSettings(path, {CopyForm::Paren}).has_value());
    // The target is a folder now: the rename cannot replace it.
    const std::string blocked = (dir.path() / "blocked").string();
    // The child folder keeps the target from being empty as well as being a folder.
    std::filesystem::create_directories(std::filesystem::path(blocked) / "inside");
    EXPECT_TRUE(saveSettings(blocked, {CopyForm::Dollar}).has_value());
    EXPECT_TRUE(saveSettings((dir.path() / "missing" / "settings.json").string(), {CopyForm::Dollar}).has_value());
    EXPECT_EQ(loadSettings(path, log).copyForm, CopyForm::Paren);
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // The two entries are settings.json and the blocked folder.
    EXPECT_EQ(files, 2) << "a scratch file was left behind";
}

}  // namespace
}  // namespace vellumo
