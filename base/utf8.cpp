/*
 * Reads UTF-8 one code point at a time, and builds repair and white-space trimming on that
 * reading. decodeUtf8 moves the caller's position by at least one byte on every call, which is why
 * the loops over it end on any input. It reports a bad byte as -1, and the loops give that their
 * own meaning: a replacement character, or simply not white space. Cutting to a length looks at
 * byte patterns alone.
 */
#include "base/utf8.h"

namespace vellumo {

// `pos` must be below s.size(), as the first byte is read unchecked. E2 82 AC gives 2, then 0x82,
// then 0x20AC.
int32_t decodeUtf8(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    int32_t cp = 0;
    int32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return -1;
    }
    // Comes before the loop so that byte(pos + i) stays inside `s`.
    if (pos + len > s.size()) {
        ++pos;
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return -1;
    }
    pos += len;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (decodeUtf8(s, pos) < 0) {
            // A cut-off E2 82 becomes two replacements, one per byte, so the result can outgrow
            // the reserved size.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

bool isUnicodeSpace(int32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trimUnicodeSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!isUnicodeSpace(decodeUtf8(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;  // one past the last character that is not white space
    std::size_t pos = begin;
    while (pos < s.size()) {
        const int32_t cp = decodeUtf8(s, pos);
        // Inner spaces are passed over until a later character moves `end` beyond them;
        // undecodable bytes count as text and stay.
        if (!isUnicodeSpace(cp)) end = pos;
    }
    return s.substr(begin, end - begin);
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    std::size_t end = maxBytes;
    // Back over continuation bytes to the lead byte of the cut sequence, which is left out too.
    std::size_t back = end;
    while (back > 0 && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    // For 61 E2 82 AC and maxBytes 3, s[3] is a continuation byte, `back` stops at 1 and only 61
    // remains.
    if (back < end || (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = back;
    return s.substr(0, end);
}

}  // namespace vellumo
