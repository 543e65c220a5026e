#pragma once
// Turning the recognition service's answer into text: where the text lies in the JSON, and the
// tidying of a few LaTeX commands the recognition produces.

#include <string>
#include <string_view>

#include "base/json.h"

namespace vellumo {

// The text found in an answer, or the whole answer when it is not JSON or holds no text.
std::string extractText(std::string_view answer);
// The text of one decoded value: an object's first text among "results", "result", "text",
// "markdown", "data" and "value"; an array's texts joined by "\n"; a string itself. Empty: none, or
// only deeper than 64 levels of nesting.
std::string findText(const Json& value);
// Drops sizing commands and fixes misspelled ones in one left-to-right pass.
std::string cleanPix2TextLatex(std::string_view text);
// cleanPix2TextLatex without white space at either end.
std::string cleanOCRText(std::string_view text);

}  // namespace vellumo
