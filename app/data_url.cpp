/*
 * Builds a PNG data URL in one string, letting libsodium write the Base64 straight behind the
 * prefix; empty input gives the prefix alone.
 */
#include "app/data_url.h"

#include <sodium.h>

namespace vellumo {

std::string pngDataURL(std::string_view bytes) {
    std::string out = "data:image/png;base64,";
    if (bytes.empty()) return out;
    const std::size_t prefix = out.size();
    // This length counts the terminating NUL: 3 bytes give 4 characters plus 1.
    const std::size_t encodedLen = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(prefix + encodedLen);
    sodium_bin2base64(out.data() + prefix, encodedLen, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace vellumo
