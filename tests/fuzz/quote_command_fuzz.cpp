// Command lines in the log are shown quoted: whatever bytes a piece holds, the quoted form is one
// well-formed line without control characters that reads back to exactly those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "oshelpers/command_runner.h"

namespace {

// Does no range check of its own: unquote() refuses surrogates and values above 0x10FFFF before
// calling it. Each byte after the first carries six bits, so 0xE9 becomes C3 A9.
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

// Nothing when fewer than n characters are left or one is not a digit. Only lower-case a to f
// count, so a quoted form with upper-case hex fails the round trip. Callers ask for at most 8
// digits, which just fit 32 bits.
std::optional<std::uint32_t> hexDigits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// Reads one quoted piece back, the way a reader of the log would: the escapes a Go-style quoted
// string has. Nothing when it is not such a string.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    std::string out;
    // Stops before the last byte, the closing quote already checked above.
    for (std::size_t i = 1; i + 1 < q.size();) {
        const char c = q[i];
        // A bare quote here would end the string early, so the piece would not be one string.
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        // The escape letter must come before the closing quote. In the three bytes "\" the
        // backslash is at 1 and 1 + 2 reaches the size, so the final quote is not taken for an
        // escaped one.
        if (i + 2 >= q.size()) return std::nullopt;
        const char e = q[i + 1];
        i += 2;
        switch (e) {
            case 'a': out += '\a'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'v': out += '\v'; continue;
            case '\\': out += '\\'; continue;
            case '"': out += '"'; continue;
            default: break;
        }
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) return std::nullopt;
        // The range may run into the closing quote, but a quote is no hex digit, so a cut-off
        // escape is refused.
        const auto v = hexDigits(q, i, digits);
        if (!v || (e != 'x' && (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)))) return std::nullopt;
        if (e == 'x') {
            out += static_cast<char>(*v);
        } else {
            appendUtf8(out, *v);
        }
        i += digits;
    }
    return out;
}

void checkPiece(std::string_view piece, std::string_view input) {
    const std::string q = vellumo::quoteString(piece);
    FUZZ_CHECK(vellumo::fuzz::isWellFormedUtf8(q), input, q);
    // Bytes from 0x80 up pass here; the UTF-8 check above covers them.
    for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F, input, q);
    const auto back = unquote(q);
    FUZZ_CHECK(back.has_value(), input, q);
    FUZZ_CHECK(*back == piece, input, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vellumo::fuzz::asView(data, size);
    // The whole input goes in as one piece first; the provider below then reads the same bytes
    // again, cut into a program and arguments.
    checkPiece(input, input);

    FuzzedDataProvider in(data, size);
    const std::string program = in.ConsumeRandomLengthString(64);
    std::vector<std::string> args;
    while (in.remaining_bytes() > 0 && args.size() < 16) args.push_back(in.ConsumeRandomLengthString(64));
    std::string expected = vellumo::quoteString(program);
    for (const std::string& a : args) {
        checkPiece(a, input);
        // The line must be the quoted pieces joined by single spaces, so a and b give "a" "b".
        expected += ' ' + vellumo::quoteString(a);
    }
    const std::string line = vellumo::quoteCommand(program, args);
    FUZZ_CHECK(line == expected, input, line);
    return 0;
}
