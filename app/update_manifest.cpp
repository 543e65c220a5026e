/*
 * Decides whether a release manifest is well formed, correctly signed and meant for this
 * installation. updatePublicKey supplies the key that manifestSignatureValid takes,
 * parseReleaseManifest turns the bytes into a record, and checkManifestFits compares that record
 * with the running program through compareVersions. The signature covers the manifest's exact
 * bytes, so it must be checked on the text as received, not on a re-serialized copy.
 */
#include "app/update_manifest.h"

#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "app/update_version.h"

namespace vellumo {

// Compares dotted versions number by number, so 1.10 is above 1.9. Gives -1, 0 or 1, or nullopt
// when either side is malformed.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto parts = [](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        if (v.empty()) return std::nullopt;
        for (std::size_t at = 0;;) {
            // The last part has no dot after it; min turns npos into the size, which ends the loop
            // below. A trailing dot, as in "1.", leaves an empty part and is refused.
            const std::size_t dot = std::min(v.find('.', at), v.size());
            const std::string_view part = v.substr(at, dot - at);
            // Nine digits at most, so the value fits easily and the from_chars result needs no
            // check.
            if (part.empty() || part.size() > 9 ||
                !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            std::uint64_t n = 0;
            std::from_chars(part.data(), part.data() + part.size(), n);
            out.push_back(n);
            if (dot == v.size()) return out;
            at = dot + 1;
        }
    };
    auto pa = parts(a), pb = parts(b);
    if (!pa || !pb) return std::nullopt;
    // The shorter version is padded with zeros: 1.2 equals 1.2.0 and is below 1.2.1.
    const std::size_t n = std::max(pa->size(), pb->size());
    pa->resize(n, 0);
    pb->resize(n, 0);
    if (*pa < *pb) return -1;
    if (*pa > *pb) return 1;
    return 0;
}

Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes) {
    const auto bad = [](std::string_view why) { return Error(fmt::format("更新清单无效: {}", why)); };
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return bad("不是 JSON 对象");
    static constexpr std::string_view kKeys[] = {"product", "platform", "version", "file", "size", "sha256"};
    // Unknown keys are refused, so adding a field to the manifest makes programs with this check
    // reject it.
    for (const auto& [key, value] : j.items()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            return bad(fmt::format("未知字段 {}", key));
    }
    ReleaseManifest m;
    for (auto [key, field] : {std::pair{"product", &m.product}, {"platform", &m.platform}, {"version", &m.version},
                              {"file", &m.file}, {"sha256", &m.sha256}}) {
        if (!j.contains(key) || !j[key].is_string()) return bad(fmt::format("缺少字符串字段 {}", key));
        *field = j[key].get<std::string>();
    }
    // The parser stores only non-negative integers as unsigned, so -1, 1.5 and "10" all fail here.
    if (!j.contains("size") || !j["size"].is_number_unsigned()) return bad("size 应为非负整数");
    const auto size = j["size"].get<std::uint64_t>();
    // Checked before the cast, since 2^63 would not fit the signed field.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return bad("size 过大");
    m.size = static_cast<std::int64_t>(size);
    if (m.sha256.size() != 64 ||
        !std::all_of(m.sha256.begin(), m.sha256.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return bad("sha256 应为 64 位小写十六进制");
    return m;
}

bool manifestSignatureValid(std::string_view manifest, std::string_view signature,
                            const std::basic_string<unsigned char>& publicKey) {
    // The verify call takes bare pointers for signature and key, so wrong lengths must be stopped
    // here or it would read past their ends.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    // Repeated calls are fine: sodium_init returns 1 when already initialized, and only a negative
    // result is failure.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                       publicKey.data()) == 0;
}

MaybeError checkManifestFits(const ReleaseManifest& m, std::string_view platform, std::string_view installerName,
                             std::string_view running, std::string_view offered) {
    if (m.product != kUpdateProduct) return Error(fmt::format("更新清单属于其他产品: {}", m.product));
    if (m.platform != platform) return Error(fmt::format("更新清单属于其他平台: {}（本机 {}）", m.platform, platform));
    if (m.file != installerName) return Error(fmt::format("更新清单指向其他文件: {}", m.file));
    const auto newer = compareVersions(m.version, running);
    if (!newer) return Error(fmt::format("更新清单的版本号无效: {}", m.version));
    // Equal counts as not newer: with 1.4.0 running, a manifest for 1.4 is refused, as is any
    // downgrade.
    if (*newer <= 0) return Error(fmt::format("更新清单的版本 {} 不比当前版本 {} 新，拒绝安装", m.version, running));
    // An empty offered version skips this check. Otherwise the texts must match exactly, so 1.4
    // and 1.4.0 differ here although compareVersions calls them equal.
    if (!offered.empty() && m.version != offered)
        return Error(fmt::format("更新清单的版本 {} 与检查到的新版本 {} 不一致", m.version, offered));
    return std::nullopt;
}

Result<std::basic_string<unsigned char>> updatePublicKey(std::string_view hex) {
    std::basic_string<unsigned char> key(crypto_sign_PUBLICKEYBYTES, 0);
    std::size_t len = 0;
    // Two hex digits per byte, so 64 characters for the 32-byte key. With no end pointer passed,
    // sodium_hex2bin fails on a character that is not hex instead of stopping quietly.
    if (sodium_init() < 0 || hex.size() != key.size() * 2 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
        len != key.size())
        return Error("此版本为未签名的开发版本，无法自动更新");
    return key;
}

}  // namespace vellumo
