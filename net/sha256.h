#pragma once
// SHA-256 digests for pinning downloaded files (libsodium underneath).

#include <string>
#include <string_view>

#include <sodium.h>

#include "base/error.h"

namespace vellumo {

class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    std::string hexDigest();  // lower-case hex; ends the computation

private:
    crypto_hash_sha256_state state_;
};

// The digest of a whole file, read in blocks.
Result<std::string> sha256OfFile(const std::string& path);

}  // namespace vellumo
