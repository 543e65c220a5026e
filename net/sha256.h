#pragma once
// SHA-256 digests for pinning and signing downloaded files. OpenSSL's EVP underneath: it uses the
// processor's SHA instructions, several times faster than a portable implementation.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace vellumo {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // End the computation; call one of them once.
    Sha256Digest digest();
    std::string hexDigest();  // lower-case hex

private:
    evp_md_ctx_st* ctx_;
};

std::string toHex(const Sha256Digest& digest);

// The digest of a whole file (a UTF-8 path), read in blocks.
Result<std::string> sha256OfFile(const std::string& path);

}  // namespace vellumo
