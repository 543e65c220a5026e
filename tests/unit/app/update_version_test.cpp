#include "app/update_manifest.h"
#include "app/update_version.h"

#include <gtest/gtest.h>

namespace vellumo {
namespace {

TEST(CleanVersion, DropsOneByteOrderMarkAndSurroundingWhiteSpace) {
    const struct {
        std::string file;
        std::string version;
    } cases[] = {
        {"0.2.4", "0.2.4"},
        {"0.2.4\r\n", "0.2.4"},
        {"\xEF\xBB\xBF" "0.2.4\n", "0.2.4"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "0.2.4", "\xEF\xBB\xBF" "0.2.4"},  // one mark only
        {" \xEF\xBB\xBF" "0.2.4", "\xEF\xBB\xBF" "0.2.4"},             // only at the very start
        {"\xE3\x80\x80" "0.2.4\xC2\xA0\t", "0.2.4"},                   // ideographic and no-break spaces
        {"0.2 .4", "0.2 .4"},
        {"\xEF\xBB\xBF \n", ""},
        {"", ""},
        {"0.2.4\xE4\xB8", "0.2.4\xE4\xB8"},  // cut inside a character by the 256-byte cap: kept as is
    };
    for (const auto& c : cases) EXPECT_EQ(cleanVersion(c.file), c.version) << c.file;
}

}  // namespace
}  // namespace vellumo

namespace vellumo {
namespace {

TEST(CompareVersions, NumbersPartByPart) {
    const struct {
        const char *a, *b;
        std::optional<int> order;  // the sign; nullopt: not a version
    } cases[] = {
        {"0.2.4", "0.2.3", 1},
        {"0.2.10", "0.2.9", 1},      // numbers, not text
        {"0.2.3", "0.2.3", 0},
        {"0.3", "0.3.0", 0},         // a missing part is 0
        {"0.2.2", "0.2.3", -1},
        {"1", "0.99.99", 1},
        {"9.9", "0.2.3", 1},
        {"v0.2.4", "0.2.3", std::nullopt},
        {"0.2.4-beta", "0.2.3", std::nullopt},
        {"0..4", "0.2.3", std::nullopt},
        {"0.2.", "0.2.3", std::nullopt},
        {"", "0.2.3", std::nullopt},
        {"0.2.4 ", "0.2.3", std::nullopt},
        {"1234567890.0", "0.2.3", std::nullopt},  // past 9 digits
    };
    for (const auto& c : cases) {
        const auto got = compareVersions(c.a, c.b);
        ASSERT_EQ(got.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
        if (got) {
            EXPECT_EQ((*got > 0) - (*got < 0), *c.order) << c.a << " vs " << c.b;
        }
    }
}

TEST(ReleaseManifest, ExactlyTheSixKeysWithTheirTypes) {
    const std::string sha(64, 'a');
    const auto with = [&](const std::string& fields) { return "{" + fields + "}"; };
    const std::string good = "\"product\":\"vellumo-client\",\"platform\":\"linux-x86_64\",\"version\":\"0.2.4\","
                             "\"file\":\"vellumo-client-x86_64-installer.run\",\"size\":1234,\"sha256\":\"" + sha + "\"";
    auto ok = parseReleaseManifest(with(good));
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok.value().version, "0.2.4");
    EXPECT_EQ(ok.value().size, 1234);
    EXPECT_EQ(ok.value().sha256, sha);

    const struct {
        const char* name;
        std::string text;
        std::string error;
    } bad[] = {
        {"not JSON", "{", "更新清单无效: 不是 JSON 对象"},
        {"an array", "[]", "更新清单无效: 不是 JSON 对象"},
        {"an unknown key", with(good + ",\"url\":\"http://x\""), "更新清单无效: 未知字段 url"},
        {"a key missing", with(good.substr(good.find("\"platform\""))), "更新清单无效: 缺少字符串字段 product"},
        {"a number as version", with("\"product\":\"vellumo-client\",\"platform\":\"linux-x86_64\",\"version\":2,"
                                     "\"file\":\"f\",\"size\":1,\"sha256\":\"" + sha + "\""),
         "更新清单无效: 缺少字符串字段 version"},
        {"a negative size", with(good.substr(0, good.find("1234")) + "-1,\"sha256\":\"" + sha + "\""),
         "更新清单无效: size 应为非负整数"},
        {"a size as text", with(good.substr(0, good.find("1234")) + "\"1234\",\"sha256\":\"" + sha + "\""),
         "更新清单无效: size 应为非负整数"},
        {"an upper-case digest", with(good.substr(0, good.find(sha)) + std::string(64, 'A') + "\""),
         "更新清单无效: sha256 应为 64 位小写十六进制"},
        {"a short digest", with(good.substr(0, good.find(sha)) + std::string(63, 'a') + "\""),
         "更新清单无效: sha256 应为 64 位小写十六进制"},
    };
    for (const auto& c : bad) {
        auto got = parseReleaseManifest(c.text);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace vellumo
