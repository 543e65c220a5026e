/*
 * Each hasher owns one OpenSSL context from constructor to destructor: update() feeds it in
 * pieces, then digest() or hexDigest() finalises it. sha256OfFile() runs that sequence over a file
 * in 64 KiB blocks, so memory use stays flat however large the file.
 */
#include "net/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fs_path.h"

namespace vellumo {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Without memory for a context there is nothing safe to do.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

Sha256Digest Sha256::digest() {
    Sha256Digest out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
}

std::string Sha256::hexDigest() { return toHex(digest()); }

std::string toHex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // High nibble first: 0x3a gives 3, then 10, which indexes 'a', so "3a".
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

Result<std::string> sha256OfFile(const std::string& path) {
    // Through fsPath: a narrow path would be read in the ANSI code page on Windows.
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    Sha256 h;
    static thread_local char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        // The final read usually comes up short and sets failbit, yet its gcount() bytes still
        // belong in the hash.
        if (in.gcount() > 0) h.update(std::string_view(buf, static_cast<size_t>(in.gcount())));
    }
    // A normal end of file also sets failbit, so badbit is what marks a real read error.
    if (in.bad()) return Error(fmt::format("read {}: failed", path));
    return h.hexDigest();
}

}  // namespace vellumo
