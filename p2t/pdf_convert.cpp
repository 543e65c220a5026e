// One PDF to Markdown with the Pix2Text command line, beside the recognition service.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/command_runner.h"
#include "base/file_text.h"
#include "p2t/pix2text_runner.h"
#include "p2t/result_text.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Like the path a shell would show: absolute, without "." and ".." and without a trailing separator.
Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(fsPath(path), ec);
    if (ec) return Error(fmt::format("abs {}: {}", path, ec.message()));
    std::string text = utf8Path(abs.lexically_normal());
    while (text.size() > 1 && isSeparator(text.back()) && utf8Path(fsPath(text).root_path()) != text) text.pop_back();
    return text;
}

std::string joinPath(const std::filesystem::path& dir, std::string_view name) {
    std::string text = utf8Path((dir / fsPath(name)).lexically_normal());
    while (text.size() > 1 && isSeparator(text.back()) && utf8Path(fsPath(text).root_path()) != text) text.pop_back();
    return text;
}

}  // namespace

std::string normalizeLanguages(std::string_view languages) {
    const std::string_view trimmed = trimUnicodeSpace(languages);
    if (trimmed == "en" || trimmed == "ch_sim" || trimmed == "en,ch_sim") return std::string(trimmed);
    return "en,ch_sim";
}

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
    for (std::size_t i = out.size(); i-- > 0 && (onlyDots || out[i] == '.' || out[i] == ' ');) out[i] = '_';
    if (out.empty()) out = "_";
    // The device names Windows reserves in every folder, with or without an extension.
    std::string stem = out.substr(0, out.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL"};
    bool reserved = std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved);
    reserved = reserved || (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                            stem[3] >= '1' && stem[3] <= '9');
    if (reserved) out.insert(0, "_");
    return out;
}

Conversion Pix2TextRunner::ConvertPDF(const std::string& pdfPath, const std::string& outputRoot,
                                      std::string_view languages) {
    return ConvertPDFContext(std::stop_token{}, pdfPath, outputRoot, languages);
}

Conversion Pix2TextRunner::ConvertPDFContext(std::stop_token stop, const std::string& pdfPath,
                                             const std::string& outputRoot, std::string_view languages) {
    if (auto err = runtime_.EnsurePix2Text()) return {{}, {}, {}, err};
    auto python = runtime_.PythonPath();
    if (!python) return {{}, {}, {}, python.error()};
    auto pdf = absolutePath(pdfPath);
    if (!pdf) return {{}, {}, {}, pdf.error()};

    const std::string name = pdfOutputName(pdf.value());
    const std::string outputDir = trimUnicodeSpace(outputRoot).empty()
                                      ? joinPath(fsPath(pdf.value()).parent_path(), name)
                                      : joinPath(fsPath(outputRoot), name);
    std::error_code ec;
    std::filesystem::create_directories(fsPath(outputDir), ec);
    if (ec) return {{}, {}, {}, Error(fmt::format("mkdir {}: {}", outputDir, ec.message()))};

    const std::vector<std::string> args{"-m", "pix2text.cli", "predict",  "-l",        normalizeLanguages(languages),
                                        "--file-type", "pdf",  "-i", pdf.value(), "-o", outputDir,
                                        "--log-level", "INFO"};
    CommandRun run = runCommandWithLogContext(stop, kConvertScope, logf_, appDataDir(), python.value(), args, pix2textEnv());

    // Also after a failed or cancelled run: an output.md it (or an earlier run) left is still tidied.
    std::string markdown = joinPath(fsPath(outputDir), "output.md");
    if (auto content = readFileBytes(markdown)) {
        const std::string copy = joinPath(fsPath(outputDir), name + ".md");
        std::ofstream out(fsPath(copy), std::ios::binary | std::ios::trunc);
        out << cleanPix2TextLatex(content.value());
        markdown = copy;
    }

    Conversion conversion{outputDir, markdown, run.output, {}};
    if (run.error) {
        log(kConvertScope, "退出错误: " + run.error->text());
        conversion.error =
            Error::wrap(*run.error, fmt::format("p2t predict failed: {}\n{}", run.error->text(), run.output));
    }
    return conversion;
}

}  // namespace vellumo
