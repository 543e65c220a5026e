/*
 * Pins the exact JSON the page side receives for the app's records. Each test builds records,
 * serialises them with toWire and either compares the raw text or parses it back into Json to
 * inspect keys and values. Key order, empty values, nested lists and text that is not valid UTF-8
 * are covered, so renaming, reordering or dropping a field in a record shows up here. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "app/records.h"

namespace vellumo {
namespace {

// Order survives the parse only because Json keeps members as they were sent. A container that
// sorts its keys would put "raw" before "text" for OCRResult and the expected lists would no
// longer match.
std::vector<std::string> keys(const std::string& wire) {
    std::vector<std::string> out;
    const Json j = Json::parse(wire);
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

TEST(RecordsTest, EveryRecordSendsAllItsKeysInOrder) {
    const struct {
        const char* name;
        std::string wire;
        std::vector<std::string> keys;
    } cases[] = {
        {"RuntimeStatus", toWire(RuntimeStatus{}),
         {"appVersion", "pythonVersion", "pythonPath", "pythonReady", "pipReady", "pix2textReady", "pix2textStatus",
          "pix2textPort", "hotkey", "runtimeRoot", "lastError", "clipboardImageOK", "updateBaseUrl"}},
        {"OCRResult", toWire(OCRResult{}), {"text", "raw", "imagePath", "imageDataUrl", "error"}},
        {"ConvertResult", toWire(ConvertResult{}), {"outputDir", "markdown", "log", "error"}},
        {"BatchItem", toWire(BatchItem{}), {"pdf", "name", "status", "outputDir", "markdown", "error"}},
        {"BatchStatus", toWire(BatchStatus{}),
         {"running", "canceled", "items", "current", "total", "done", "failed", "skipped", "languages", "outputRoot",
          "message"}},
        {"TaskUpdate", toWire(TaskUpdate{}), {"kind", "status", "message"}},
        {"CommandLog", toWire(CommandLog{}), {"time", "scope", "line"}},
        {"UpdateInfo", toWire(UpdateInfo{}),
         {"currentVersion", "latestVersion", "baseUrl", "versionUrl", "updateAvailable", "error"}},
    };
    // EXPECT rather than ASSERT, so one changed record does not hide the others; the name tells
    // which one differs.
    for (const auto& c : cases) EXPECT_EQ(keys(c.wire), c.keys) << c.name;
}

TEST(RecordsTest, EmptyValuesAreSentNotLeftOut) {
    // Compares the raw text, since parsing would not show a change in layout: an empty list must
    // be [] and not null, and empty strings stay as "".
    EXPECT_EQ(toWire(BatchStatus{}),
              R"({"running":false,"canceled":false,"items":[],"current":0,"total":0,"done":0,"failed":0,)"
              R"("skipped":0,"languages":"","outputRoot":"","message":""})");
    EXPECT_EQ(toWire(Json(std::vector<CommandLog>{})), "[]");
    RuntimeStatus s;
    s.Pix2TextPort = 18898;
    EXPECT_EQ(Json::parse(toWire(s))["pix2textPort"], 18898);
}

TEST(RecordsTest, BatchItemsKeepTheirOrderAndShape) {
    BatchStatus b;
    // Aggregate initialisation follows the declaration order of BatchItem, so swapping two string
    // fields there would still compile and only the checks below would notice.
    b.Items = {{"/a/1.pdf", "1.pdf", "done", "/o/1", "/o/1/1.md", ""}, {"/a/2.pdf", "2.pdf", "error", "", "", "x"}};
    const Json j = Json::parse(toWire(b));
    ASSERT_EQ(j["items"].size(), 2u);
    EXPECT_EQ(j["items"][0]["name"], "1.pdf");
    EXPECT_EQ(j["items"][1]["status"], "error");
    EXPECT_EQ(keys(j["items"][1].dump()), (std::vector<std::string>{"pdf", "name", "status", "outputDir", "markdown",
                                                                     "error"}));
}

TEST(RecordsTest, TextThatIsNotUtf8LeavesWithReplacementCharacters) {
    CommandLog entry{"2025-03-04T09:05:07+08:00", "pip", "bad \xFF\xFE byte 中"};
    const std::string wire = toWire(entry);
    // The two invalid bytes FF and FE give two U+FFFD (EF BF BD), while the valid 中 after them is
    // untouched.
    EXPECT_EQ(Json::parse(wire)["line"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte 中");
}

TEST(RecordsTest, EveryBadByteOfABrokenSequenceBecomesOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Replacement counts bytes, not sequences: E4 B8 lacks its third byte and gives two marks,
    // while F0 9F 98 gives three. C0 AF would decode to "/" in a lenient decoder and ED A0 80 to
    // U+D800; both are invalid UTF-8, so each byte is replaced.
    const Case cases[] = {
        {"truncated three-byte sequence", "a\xE4\xB8z", "a" + fffd + fffd + "z"},
        {"truncated four-byte sequence", "\xF0\x9F\x98", fffd + fffd + fffd},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"valid text stays", "中文 ok", "中文 ok"},
    };
    for (const Case& c : cases) {
        const Json j = Json::parse(toWire(CommandLog{"t", c.in, c.in}));
        EXPECT_EQ(j["line"], c.out) << c.name;
        EXPECT_EQ(j["scope"], c.out) << c.name;
    }
    // Nested records and keys too.
    BatchStatus b;
    b.Items.push_back({"\xE4\xB8.pdf", "n", "pending", "", "", ""});
    EXPECT_EQ(Json::parse(toWire(b))["items"][0]["pdf"], fffd + fffd + ".pdf");
}

}  // namespace
}  // namespace vellumo
