// The recognition service's answer is outside bytes: finding the text in it and tidying the LaTeX
// must take anything, and keep to their few promises.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "p2t/result_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellumo;
    const std::string_view answer = vellumo::fuzz::asView(data, size);

    // Either the whole answer, or text taken from decoded JSON strings, which is well-formed.
    const std::string text = extractText(answer);
    FUZZ_CHECK(text == answer || vellumo::fuzz::isWellFormedUtf8(text), answer, text);

    // Every replacement is no longer than its pattern, and only a backslash starts one.
    const std::string clean = cleanPix2TextLatex(answer);
    FUZZ_CHECK(clean.size() <= answer.size(), answer, clean);
    FUZZ_CHECK(std::count(clean.begin(), clean.end(), '\\') <= std::count(answer.begin(), answer.end(), '\\'), answer,
               clean);
    if (answer.find('\\') == std::string_view::npos) FUZZ_CHECK(clean == answer, answer, clean);

    const std::string ocr = cleanOCRText(answer);
    FUZZ_CHECK(clean.find(ocr) != std::string::npos, answer, ocr);
    return 0;
}
