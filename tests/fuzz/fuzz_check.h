#pragma once
// What the fuzz targets share: a failed property aborts with the input shown, and an independent
// reading of UTF-8 (the well-formed byte sequences of the Unicode standard, table 3-7) to hold the
// product's decoder against.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vellumo::fuzz {

inline std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

[[noreturn]] inline void fail(const char* property, std::string_view input, std::string_view got = {}) {
    std::fprintf(stderr, "property broken: %s\n  input: \"%s\"\n  got:   \"%s\"\n", property, printable(input).c_str(),
                 printable(got).c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, input, got)                  \
    do {                                              \
        if (!(cond)) ::vellumo::fuzz::fail(#cond, input, got); \
    } while (0)

// Length of the well-formed sequence at s[i], 0 when none starts there.
inline std::size_t wellFormedAt(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t left = s.size() - i;
    const unsigned char b0 = at(i);
    const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    if (b0 <= 0x7F) return 1;
    if (in(b0, 0xC2, 0xDF)) return left >= 2 && in(at(i + 1), 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) && in(at(i + 3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

inline bool isWellFormedUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = wellFormedAt(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The code point of the well-formed sequence of length n at s[i].
inline char32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
    const auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (n) {
        case 1: return at(i);
        case 2: return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
        case 3: return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
        default:
            return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
    }
}

inline std::string_view asView(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vellumo::fuzz
