/*
 * Turns a program and its arguments into one line of double-quoted text, with escapes for whatever
 * would not show plainly. quoteString and quoteCommand both build on quotePiece, which decodes a
 * piece one code point at a time and asks isPrintable about those without an escape of their own.
 * No state is kept between calls.
 */
#include <utf8proc.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "oshelpers/command_runner.h"

namespace vellumo {

namespace {

// Of the separators only the plain space passes; a no-break space, controls, format characters and
// unassigned code points fall to default.
bool isPrintable(int32_t cp) {
    if (cp == 0x20) return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

void quotePiece(std::string& out, std::string_view piece) {
    out += '"';
    std::size_t pos = 0;
    while (pos < piece.size()) {
        const std::size_t start = pos;
        const int32_t cp = decodeUtf8(piece, pos);
        if (cp < 0) {
            // Only the byte at start is written, so decodeUtf8 must have moved pos on by exactly
            // one, or bytes would be lost or the loop never end.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(piece[start]));
            continue;
        }
        // Each continue here goes on with the while loop, skipping the checks below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", cp);
        } else if (!isPrintable(cp)) {
            out += cp < 0x10000 ? fmt::format("\\u{:04x}", cp) : fmt::format("\\U{:08x}", cp);
        } else {
            out.append(piece.substr(start, pos - start));
        }
    }
    out += '"';
}

}  // namespace

std::string quoteString(std::string_view piece) {
    std::string out;
    quotePiece(out, piece);
    return out;
}

std::string quoteCommand(std::string_view program, const std::vector<std::string>& args) {
    std::string out;
    quotePiece(out, program);
    // An empty argument still shows, as "".
    for (const auto& arg : args) {
        out += ' ';
        quotePiece(out, arg);
    }
    return out;
}

}  // namespace vellumo
