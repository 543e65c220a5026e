/*
 * Checks a PDF and a page range, and works out where a conversion's results go, without creating
 * or changing anything on disk. Failures come back as error values with a message. The target is
 * built in steps: the PDF path is made absolute, its base name loses the extension and is made fit
 * for a folder, and that name serves for both the output folder and the Markdown file in it. Page
 * text is first reduced to plain ASCII, then parsed piece by piece into marks that are read out in
 * order.
 */
#include "p2t/pdf_input.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "base/utf8.h"
#include "p2t/pix2text_runner.h"

namespace vellumo {

namespace {

// Outside Windows a backslash is an ordinary file-name character, so it must not split a path
// there.
bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Stops at a root, which would change meaning without its separator: "/a/b/" becomes "/a/b", but
// "/" stays.
std::string withoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && isSeparator(text.back()) && utf8Path(fsPath(text).root_path()) != text) text.pop_back();
    return text;
}

// Purely textual apart from the working folder: "." and ".." are folded by lexically_normal, so
// the path need not exist and symbolic links are not resolved.
Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(fsPath(path), ec);
    if (ec) return Error(fmt::format("abs {}: {}", path, ec.message()));
    return withoutTrailingSeparators(utf8Path(abs.lexically_normal()));
}

std::string joinPath(const std::filesystem::path& dir, std::string_view name) {
    return withoutTrailingSeparators(utf8Path((dir / fsPath(name)).lexically_normal()));
}

std::string rangeFault(std::string_view text) {
    return fmt::format("页码范围无法识别：“{}”（示例：1-3,5，页码从 1 开始）", text);
}

}  // namespace

// "/x/report.v2.pdf" gives "report.v2", since only the last dot counts. "/x/.pdf" leaves nothing,
// which safeFolderName turns into "_".
std::string pdfOutputName(std::string_view absolutePath) {
    std::string name = baseName(absolutePath);
    // The extension is taken from the whole path: a dot followed by a separator is no extension.
    std::string_view extension;
    for (std::size_t i = absolutePath.size(); i-- > 0 && !isSeparator(absolutePath[i]);) {
        if (absolutePath[i] == '.') {
            extension = absolutePath.substr(i);
            break;
        }
    }
    if (!extension.empty() && std::string_view(name).ends_with(extension)) name.resize(name.size() - extension.size());
    return safeFolderName(name);
}

// Works byte by byte; the bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass
// unchanged. The result is never empty.
std::string safeFolderName(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Not allowed in a Windows name (or a separator somewhere): replaced.
        const bool bad = u < 0x20 || u == 0x7F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        out += bad ? '_' : c;
    }
    // "." and ".." name the folder itself or its parent; Windows drops dots and spaces at the end,
    // and a name made only of them would vanish: each of those becomes "_".
    const bool onlyDots = out.find_first_not_of(". ") == std::string::npos;
    // Walks back from the end and stops at the first other character: "a. " becomes "a__", while
    // "a.b" keeps its dot. With onlyDots set it covers the whole name, so ".." becomes "__".
    for (std::size_t i = out.size(); i-- > 0 && (onlyDots || out[i] == '.' || out[i] == ' ');) out[i] = '_';
    if (out.empty()) out.push_back('_');
    // The device names Windows reserves in every folder, with or without an extension.
    std::string stem = out.substr(0, out.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    // The comparison ignores case, so "nul.txt" is caught through the stem "NUL". Only this copy
    // is upper-cased; the returned name keeps its case.
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL"};
    bool reserved = std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved);
    // Exactly four characters with a digit 1 to 9: "COM1" is reserved, "COM10" is not.
    reserved = reserved || (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                            stem[3] >= '1' && stem[3] <= '9');
    if (reserved) out.insert(out.begin(), '_');
    return out;
}

// The tests run from general to specific so that the message fits the cause; nullopt means the
// file passed.
MaybeError checkPdfFile(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(fsPath(path), ec);
    if (ec || !std::filesystem::exists(status)) return Error(fmt::format("PDF 文件不存在：{}", path));
    if (std::filesystem::is_directory(status)) return Error(fmt::format("这是一个文件夹，不是 PDF 文件：{}", path));
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return Error(fmt::format("无法读取 PDF 文件：{}", path));
    char head[5] = {};
    in.read(head, sizeof head);
    // The count is tested too, because a file shorter than five bytes leaves the rest of head as
    // zeros.
    if (in.gcount() != static_cast<std::streamsize>(sizeof head) || std::string_view(head, sizeof head) != "%PDF-")
        return Error(fmt::format("不是 PDF 文件（文件开头不是 %PDF-）：{}", path));
    return std::nullopt;
}

Result<std::vector<int64_t>> parsePageRange(std::string_view text, int64_t pageCount) {
    std::string normal;
    // There is no step in the loop header: decodeUtf8 moves pos on.
    for (std::size_t pos = 0; pos < text.size();) {
        const int32_t cp = decodeUtf8(text, pos);
        if (isUnicodeSpace(cp)) continue;
        if (cp == 0xFF0C || cp == 0x3001) normal += ',';       // full-width comma, ideographic comma
        else if (cp == 0xFF0D || cp == 0x2013 || cp == 0x2014 || cp == 0xFF5E || cp == '~') normal += '-';
        else if (cp >= 0 && cp < 0x80) normal += static_cast<char>(cp);
        else return Error(rangeFault(text));
    }
    std::vector<int64_t> pages;
    if (normal.empty()) return pages;
    // Also the length of the mark table, so no page above it may reach the marking loop.
    const int64_t limit = pageCount > 0 ? pageCount : kMaxPageNumber;
    // A mark per page, so that repeated pieces cost nothing extra.
    std::vector<bool> wanted(static_cast<std::size_t>(limit), false);
    // Accepts a whole piece of 1 to 9 digits with a value of at least 1. An empty part fails,
    // which refuses "1,,2", "1," and "3-". The end check refuses leftovers, such as the "2-3"
    // after the first dash of "1-2-3".
    const auto number = [&](std::string_view part, int64_t& out) -> bool {
        if (part.empty() || part.size() > 9) return false;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size() && out >= 1;
    };
    std::string_view rest = normal;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        const std::size_t dash = piece.find('-');
        int64_t first = 0;
        int64_t last = 0;
        // Without a dash, substr takes the whole piece, and a single page becomes a range of one.
        if (!number(piece.substr(0, dash), first)) return Error(rangeFault(text));
        last = first;
        if (dash != std::string_view::npos && !number(piece.substr(dash + 1), last)) return Error(rangeFault(text));
        if (last < first) return Error(fmt::format("页码范围 {}-{} 的起始页大于结束页", first, last));
        // Testing last is enough, as first is already known to be no larger.
        if (last > limit) {
            return Error(pageCount > 0 ? fmt::format("页码 {} 超出了文件的页数（共 {} 页）", last, pageCount)
                                       : fmt::format("页码 {} 太大", last));
        }
        // Page p is marked at index p - 1, so "1-3,5" sets 0, 1, 2 and 4. Overlapping pieces set
        // the same mark again.
        for (int64_t p = first; p <= last; ++p) wanted[static_cast<std::size_t>(p - 1)] = true;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // Reading the marks by index gives sorted, distinct pages whatever the order typed: "5,1-3"
    // also yields 0, 1, 2, 4.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i]) pages.push_back(static_cast<int64_t>(i));
    return pages;
}

// With a blank root, "/docs/a.pdf" gives the folder "/docs/a" and the copy "/docs/a/a.md"; with
// the root "/out" they are "/out/a" and "/out/a/a.md".
Result<ConversionTarget> conversionTarget(const std::string& pdfPath, const std::string& outputRoot) {
    auto pdf = absolutePath(pdfPath);
    if (!pdf) return pdf.error();
    const std::string name = pdfOutputName(pdf.value());
    ConversionTarget t;
    if (trimUnicodeSpace(outputRoot).empty()) {
        t.outputDir = joinPath(fsPath(pdf.value()).parent_path(), name);
    } else {
        // Made absolute here, against the client's working folder like the PDF: the toolkit runs
        // in the app-data folder and would read a relative -o against that one.
        auto root = absolutePath(outputRoot);
        if (!root) return root.error();
        t.outputDir = joinPath(fsPath(root.value()), name);
    }
    t.markdown = joinPath(fsPath(t.outputDir), name + ".md");
    // Moved last, because the name and the parent folder above are still read from it.
    t.pdf = std::move(pdf.value());
    return t;
}

}  // namespace vellumo
