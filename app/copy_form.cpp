/*
 * Recognises a text that is exactly one formula and rewraps it in the delimiters of the chosen
 * form; any other text passes through unchanged. textForCopy asks loneFormula for the bare LaTeX,
 * which strips one enclosing pair or accepts undelimited LaTeX, and then adds the new pair. One
 * name table serves both directions between forms and their strings.
 */
#include "app/copy_form.h"

#include <array>
#include <utility>

#include "base/utf8.h"

namespace vellumo {

namespace {

// The first row doubles as copyFormName's answer for a value without a row, so it has to stay the
// as-recognised one.
constexpr std::array<std::pair<CopyForm, std::string_view>, 6> kNames{{
    {CopyForm::AsRecognised, "recognised"},
    {CopyForm::Bare, "latex"},
    {CopyForm::Dollar, "dollar"},
    {CopyForm::DoubleDollar, "double-dollar"},
    {CopyForm::Paren, "paren"},
    {CopyForm::Bracket, "bracket"},
}};

// Counts the backslashes directly before i; an odd number escapes the character there. In \\$ the
// two backslashes pair up and the dollar is live, in \$ it is escaped.
bool escapedAt(std::string_view s, std::size_t i) {
    std::size_t backslashes = 0;
    while (i > backslashes && s[i - backslashes - 1] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

bool hasUnescapedDollar(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '$' && !escapedAt(s, i)) return true;
    return false;
}

bool hasMathDelimiter(std::string_view s) {
    if (hasUnescapedDollar(s)) return true;
    // A line break with spacing such as \\[2pt] is no delimiter: its second backslash is itself
    // escaped, so the bracket after it is not taken for an opener.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '\\' || escapedAt(s, i)) continue;
        const char c = s[i + 1];
        if (c == '(' || c == ')' || c == '[' || c == ']') return true;
    }
    return false;
}

bool looksLikeLatex(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '^' || c == '_' || c == '{') return true;
        if (c == '\\' && i + 1 < s.size()) {
            const char n = s[i + 1];
            if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) return true;
        }
    }
    return false;
}

std::optional<std::string> inner(std::string_view text, std::string_view open, std::string_view close) {
    if (text.size() < open.size() + close.size()) return std::nullopt;
    if (text.substr(0, open.size()) != open || text.substr(text.size() - close.size()) != close) return std::nullopt;
    // $x\$ ends in an escaped dollar, which closes nothing.
    if (escapedAt(text, text.size() - close.size())) return std::nullopt;
    const std::string_view body = trimUnicodeSpace(text.substr(open.size(), text.size() - open.size() - close.size()));
    // A delimiter left in the body means more than one formula: $a$ and $b$ also starts and ends
    // with a dollar.
    if (body.empty() || hasMathDelimiter(body)) return std::nullopt;
    return std::string(body);
}

}  // namespace

std::string_view copyFormName(CopyForm form) {
    for (const auto& [f, name] : kNames)
        if (f == form) return name;
    return kNames[0].second;
}

std::optional<CopyForm> parseCopyForm(std::string_view name) {
    for (const auto& [f, n] : kNames)
        if (n == name) return f;
    return std::nullopt;
}

std::optional<std::string> loneFormula(std::string_view text) {
    const std::string_view t = trimUnicodeSpace(text);
    if (t.empty()) return std::nullopt;
    // Longest opener first: "$$x$$" is one display formula, not an empty inline one.
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"$$", "$$"}, {"\\[", "\\]"}, {"\\(", "\\)"}, {"$", "$"}};
    for (const auto& [open, close] : kPairs) {
        if (t.substr(0, open.size()) != open) continue;
        // The first matching opener decides: $$x$ fails as display math and is not tried again as
        // inline.
        return inner(t, open, close);
    }
    if (hasMathDelimiter(t) || !looksLikeLatex(t)) return std::nullopt;
    return std::string(t);
}

std::string textForCopy(std::string_view text, CopyForm form) {
    if (form == CopyForm::AsRecognised) return std::string(text);
    const auto latex = loneFormula(text);
    if (!latex) return std::string(text);
    switch (form) {
        case CopyForm::Bare: return *latex;
        case CopyForm::Dollar: return "$" + *latex + "$";
        case CopyForm::DoubleDollar: return "$$" + *latex + "$$";
        case CopyForm::Paren: return "\\(" + *latex + "\\)";
        case CopyForm::Bracket: return "\\[" + *latex + "\\]";
        case CopyForm::AsRecognised: break;
    }
    return std::string(text);
}

}  // namespace vellumo
