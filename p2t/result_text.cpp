#include "p2t/result_text.h"

#include <utility>

#include "base/utf8.h"

namespace vellumo {

std::string extractText(std::string_view answer) {
    // Undecodable bytes become U+FFFD instead of making the whole answer "not JSON".
    const Json value = Json::parse(toValidUtf8(answer), nullptr, false);
    if (value.is_discarded()) return std::string(answer);
    std::string found = findText(value);
    return found.empty() ? std::string(answer) : found;
}

namespace {

// Deeper than any answer the service gives; an answer nested past it cannot run the search out of
// stack, it just holds no text.
constexpr int kMaxTextDepth = 64;

std::string findTextAt(const Json& value, int depth) {
    if (value.is_string()) return value.get<std::string>();
    if (depth >= kMaxTextDepth) return {};
    if (value.is_object()) {
        for (const char* key : {"results", "result", "text", "markdown", "data", "value"}) {
            auto it = value.find(key);
            if (it == value.end()) continue;
            std::string found = findTextAt(*it, depth + 1);
            if (!found.empty()) return found;
        }
        return {};
    }
    if (value.is_array()) {
        std::string joined;
        bool first = true;
        for (const Json& element : value) {
            std::string found = findTextAt(element, depth + 1);
            if (found.empty()) continue;
            if (!first) joined += '\n';
            joined += found;
            first = false;
        }
        return joined;
    }
    return {};
}

}  // namespace

std::string findText(const Json& value) { return findTextAt(value, 0); }

std::string cleanPix2TextLatex(std::string_view text) {
    // Order matters where two patterns begin at the same place: the first one listed wins.
    static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
        {"\\boldmath", ""},         {"\\normalfont", ""},      {"\\scriptsize", ""},  {"\\tiny", ""},
        {"\\mathbfit", "\\mathbf"}, {"\\mathtm", "\\mathtt"}, {"\\textle", "\\le"},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        if (text[pos] == '\\') {
            for (const auto& [pattern, replacement] : kReplacements) {
                if (text.substr(pos).starts_with(pattern)) {
                    out += replacement;
                    pos += pattern.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[pos++];
    }
    return out;
}

std::string cleanOCRText(std::string_view text) { return std::string(trimUnicodeSpace(cleanPix2TextLatex(text))); }

}  // namespace vellumo
