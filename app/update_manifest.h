#pragma once
// The signed release manifest beside each installer on the update site: which product, platform
// and version the installer is, and its exact size and SHA-256. Its Ed25519 signature over the
// manifest's exact bytes is what the client trusts, so an old signed installer cannot be offered
// again as a new version, nor one platform's installer as another's.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

inline constexpr std::string_view kUpdateProduct = "vellumo-client";

struct ReleaseManifest {
    std::string product;
    std::string platform;
    std::string version;
    std::string file;
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// A JSON object with exactly the keys product, platform, version, file (strings), size (a
// non-negative whole number) and sha256 (64 lower-case hex digits); anything else is an error.
Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes);

// Whether `signature` (64 raw bytes) is the Ed25519 signature of `manifest` by `publicKey`.
bool manifestSignatureValid(std::string_view manifest, std::string_view signature,
                            const std::basic_string<unsigned char>& publicKey);

// The manifest fits this client: the signature is checked already; here the product, platform,
// installer name, and a version newer than `running` and equal to `offered` when one was offered.
MaybeError checkManifestFits(const ReleaseManifest& m, std::string_view platform, std::string_view installerName,
                             std::string_view running, std::string_view offered);

// The 32-byte public key from 64 hex digits; an error for anything else.
Result<std::basic_string<unsigned char>> updatePublicKey(std::string_view hex);

}  // namespace vellumo
