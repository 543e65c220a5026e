// One PDF to Markdown with the Pix2Text command line, beside the recognition service.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/command_runner.h"
#include "base/file_text.h"
#include "p2t/pdf_input.h"
#include "p2t/pix2text_runner.h"
#include "p2t/result_text.h"
#include "pyruntime/dependency_repair.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

std::string joinPath(const std::filesystem::path& dir, std::string_view name) {
    return utf8Path((dir / fsPath(name)).lexically_normal());
}


}  // namespace

std::string normalizeLanguages(std::string_view languages) {
    const std::string_view trimmed = trimUnicodeSpace(languages);
    if (trimmed == "en" || trimmed == "ch_sim" || trimmed == "en,ch_sim") return std::string(trimmed);
    return "en,ch_sim";
}


Conversion Pix2TextRunner::ConvertPDF(const std::string& pdfPath, const std::string& outputRoot,
                                      std::string_view languages) {
    return ConvertPDFContext(std::stop_token{}, pdfPath, outputRoot, languages);
}

Conversion Pix2TextRunner::ConvertPDFContext(std::stop_token stop, const std::string& pdfPath,
                                             const std::string& outputRoot, std::string_view languages,
                                             const std::vector<int64_t>& pageNumbers) {
    bool checked = true;
    if (auto err = runtime_.PreparePix2Text(&checked)) return {{}, {}, {}, err};
    auto python = runtime_.PythonPath();
    if (!python) return {{}, {}, {}, python.error()};
    auto target = conversionTarget(pdfPath, outputRoot);
    if (!target) return {{}, {}, {}, target.error()};
    const std::string& outputDir = target.value().outputDir;
    std::error_code ec;
    std::filesystem::create_directories(fsPath(outputDir), ec);
    if (ec) return {{}, {}, {}, Error(fmt::format("mkdir {}: {}", outputDir, ec.message()))};

    std::vector<std::string> args{"-m", "pix2text.cli", "predict",  "-l",        normalizeLanguages(languages),
                                  "--file-type", "pdf",  "-i", target.value().pdf, "-o", outputDir,
                                  "--log-level", "INFO"};
    // The toolkit counts pages from 0; without a range the command stays exactly as it always was.
    if (!pageNumbers.empty()) {
        args.push_back("--rec-kwargs");
        args.push_back(Json{{"page_numbers", pageNumbers}}.dump());
    }
    CommandRun run = runCommandWithLogContext(stop, kConvertScope, logf_, appDataDir(), python.value(), args, pix2textEnv());

    // Also after a failed or cancelled run: an output.md it (or an earlier run) left is still tidied.
    std::string markdown = joinPath(fsPath(outputDir), "output.md");
    if (auto content = readFileBytes(markdown)) {
        const std::string& copy = target.value().markdown;
        std::ofstream out(fsPath(copy), std::ios::binary | std::ios::trunc);
        out << cleanPix2TextLatex(content.value());
        markdown = copy;
    }

    Conversion conversion{outputDir, markdown, run.output, {}};
    if (run.error) {
        log(kConvertScope, "退出错误: " + run.error->text());
        // A module gone since the checks last ran: the next preparation runs them, with their repairs.
        if (!checked && !missingModuleFromText(run.output).empty()) runtime_.ForgetFingerprint();
        conversion.error =
            Error::wrap(*run.error, fmt::format("p2t predict failed: {}\n{}", run.error->text(), run.output));
    }
    return conversion;
}

}  // namespace vellumo
