#include "oshelpers/windows_command_line.h"

namespace vellumo {

std::string windowsQuoteArg(std::string_view piece) {
    if (piece.empty()) return "\"\"";
    const bool enclose = piece.find_first_of(" \t") != std::string_view::npos;
    if (!enclose && piece.find('"') == std::string_view::npos) return std::string(piece);

    std::string out;
    out.reserve(piece.size() + 8);
    if (enclose) out += '"';
    std::size_t backslashes = 0;
    for (char c : piece) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // The parser halves a run of backslashes before a quote and reads an odd one as an escape.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    // Backslashes at the end stay literal, unless the closing quote follows them.
    out.append(enclose ? backslashes * 2 : backslashes, '\\');
    if (enclose) out += '"';
    return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = windowsQuoteArg(program);
    for (const auto& a : args) {
        line += ' ';
        line += windowsQuoteArg(a);
    }
    return line;
}

}  // namespace vellumo
