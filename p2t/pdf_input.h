#pragma once
// What a PDF conversion is given, checked before anything runs: the file itself, the pages asked
// for, and where its Markdown will land.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumo {

// Highest page number a range may name when the page count is unknown; keeps "1-999999999" from
// expanding into a billion numbers.
inline constexpr int64_t kMaxPageNumber = 100000;

// Refuses, with a Chinese message naming the path, a path that does not exist, is a folder, cannot
// be read, or whose first bytes are not "%PDF-".
MaybeError checkPdfFile(const std::string& path);

// "1-3,5" (1-based, as people count; spaces and full-width commas allowed) to the sorted, distinct,
// 0-based page numbers. pageCount <= 0 means unknown: only the shape and kMaxPageNumber are checked.
// An empty or blank text answers an empty list (all pages).
Result<std::vector<int64_t>> parsePageRange(std::string_view text, int64_t pageCount);

struct ConversionTarget {
    std::string pdf;        // absolute
    std::string outputDir;  // absolute: under the output root when it is not blank, else beside the PDF
    std::string markdown;   // the tidied copy named after the PDF
};
Result<ConversionTarget> conversionTarget(const std::string& pdfPath, const std::string& outputRoot);

}  // namespace vellumo
