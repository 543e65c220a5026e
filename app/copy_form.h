#pragma once
// The form in which a recognised formula goes to the clipboard. Only a text that is one formula
// and nothing else is reshaped; mixed text and prose are copied as recognised.

#include <optional>
#include <string>
#include <string_view>

namespace vellumo {

enum class CopyForm {
    AsRecognised,  // the text as the recognition gave it (the default)
    Bare,          // the LaTeX alone
    Dollar,        // $…$
    DoubleDollar,  // $$…$$
    Paren,         // \(…\)
    Bracket,       // \[…\]
};

// The form's name on the bridge and in the settings file.
std::string_view copyFormName(CopyForm form);
std::optional<CopyForm> parseCopyForm(std::string_view name);

// The LaTeX of a text that is a single formula: wrapped whole in one pair of $$ $ \[ \] \( \)
// delimiters, or undelimited LaTeX (a command, a script or a group, and no delimiter anywhere).
// Nothing for mixed text, plain prose or an empty formula.
std::optional<std::string> loneFormula(std::string_view text);

// What goes to the clipboard for this text in this form.
std::string textForCopy(std::string_view text, CopyForm form);

}  // namespace vellumo
