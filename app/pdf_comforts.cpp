// Around the PDF conversions: page counts, this machine's speed and the estimate it gives, the
// batch left unfinished by a quit or a crash, opening what a conversion wrote, and dropped files.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/client_service.h"
#include "base/file_text.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "oshelpers/app_paths.h"

namespace vellumo {

namespace {

// Log scope of the batch messages written from this file.
constexpr std::string_view kBatchScope = "批量转换";
// Small enough that the average follows a change in the machine's speed after a few conversions.
constexpr std::size_t kSpeedSamples = 20;

// Milliseconds since the epoch on the system clock. The value is a point in time that the pages
// can compare with their own clock.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compares without regard to ASCII case, so "A.PDF" passes. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which the bytes of non-ASCII UTF-8 text
// can be when char is signed.
bool hasPdfExtension(const std::filesystem::path& p) {
    std::string ext = utf8Path(p.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".pdf";
}

// The unfinished batch as written by saveBatchResume; an error says why the file is unusable.
Result<InterruptedBatch> readResume(const std::string& text) {
    // The false argument turns off exceptions: malformed text gives a discarded value, which the
    // next line reports as an error.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("not a JSON object");
    // Gives a pointer into j, or null when the key is absent or holds another type. The result
    // must not outlive j.
    const auto str = [&](const char* key) -> const Json* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    const auto pdfs = j.find("pdfs");
    const auto skip = j.find("skipConverted");
    // After this check the two str() results used further down cannot be null. An empty pdfs array
    // is accepted here; GetInterruptedBatch treats it as nothing to offer.
    if (pdfs == j.end() || !pdfs->is_array() || !str("outputRoot") || !str("languages") || skip == j.end() ||
        !skip->is_boolean())
        return Error("missing or mistyped keys");
    InterruptedBatch b;
    for (const Json& p : *pdfs) {
        if (!p.is_string()) return Error("a path is not text");
        b.PDFs.push_back(p.get<std::string>());
    }
    b.OutputRoot = str("outputRoot")->get<std::string>();
    b.Languages = str("languages")->get<std::string>();
    b.SkipConverted = skip->get<bool>();
    return b;
}

}  // namespace

// Both files sit in the app-data folder: this one holds what is left of a batch, the next the
// recent speed samples.
std::string batchResumePath() { return utf8Path(fsPath(appDataDir()) / "unfinished_batch.json"); }
std::string conversionSpeedPath() { return utf8Path(fsPath(appDataDir()) / "conversion_speed.json"); }

// Zero stands for "unknown" whatever the cause: no shell yet, a PDF that could not be counted, or
// a count that is not positive. Callers must not read it as an empty document.
int64_t ClientService::pageCount(const std::string& pdf) {
    if (!shell_) return 0;
    auto count = shell_->pdfPageCount(pdf);
    return count && count.value() > 0 ? count.value() : 0;
}

// Averages over all pages, not over the samples, so long documents weigh more. With 10 pages in 50
// s and 2 pages in 70 s the result is 120 / 12 = 10 s a page, where the mean of the two rates
// would be 20. Zero means no estimate: the file is missing, unreadable or has no usable sample.
double ClientService::secondsPerPage() {
    std::lock_guard lock(speedMu_);
    auto text = readFileBytes(conversionSpeedPath());
    if (!text) return 0;
    const Json j = Json::parse(text.value(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("samples") || !j["samples"].is_array()) return 0;
    double pages = 0;
    double seconds = 0;
    for (const Json& s : j["samples"]) {
        // One bad sample is passed over and the rest still count.
        if (!s.is_object() || !s.contains("pages") || !s.contains("seconds") || !s["pages"].is_number() ||
            !s["seconds"].is_number())
            continue;
        const double p = s["pages"].get<double>();
        const double t = s["seconds"].get<double>();
        if (p <= 0 || t < 0) continue;
        pages += p;
        seconds += t;
    }
    // The file is outside input: the speed is held to an hour a page, so the estimate's arithmetic
    // cannot overflow on it.
    constexpr double kSlowestSecondsPerPage = 3600;
    // No valid sample leaves pages at 0, and the division is avoided. If both sums grew to
    // infinity the quotient would be NaN, which also becomes 0.
    const double speed = pages > 0 ? seconds / pages : 0;
    return std::isnan(speed) ? 0 : std::min(speed, kSlowestSecondsPerPage);
}

// The lock covers reading, changing and writing the file, so two conversions that end together
// cannot overwrite each other's sample. An unknown page count is not recorded, because it gives no
// rate.
void ClientService::recordSpeed(int64_t pages, double seconds) {
    if (pages <= 0) return;
    std::lock_guard lock(speedMu_);
    // A missing or malformed file leaves this array empty, and the history of samples starts over
    // with the new one.
    Json samples = Json::array();
    if (auto text = readFileBytes(conversionSpeedPath())) {
        const Json j = Json::parse(text.value(), nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("samples") && j["samples"].is_array()) samples = j["samples"];
    }
    // Samples are kept oldest first. With 20 stored, this makes 21 and the loop below drops the
    // first.
    samples.push_back(Json{{"pages", pages}, {"seconds", seconds}});
    while (samples.size() > kSpeedSamples) samples.erase(samples.begin());
    // Losing a sample costs only precision of the next estimate.
    (void)writeFileAtomically(conversionSpeedPath(), Json{{"samples", samples}}.dump());
}

void ClientService::sendProgress(const PdfProgress& p) { sendEvent(events::kPdfProgress, toWire(p)); }

// Needs batchMu_ held. Sums the pages of the files that take part: page counts of -1, 12 and 0
// give a total of 12, but the 0 is an unknown count, so PagesKnown turns false and no end time is
// given.
PdfProgress ClientService::batchProgressLocked() const {
    PdfProgress p;
    p.Scope = "batch";
    p.Running = batchState_.Running;
    p.StartedAt = batchStartedAt_;
    p.SecondsPerPage = batchSpeed_;
    p.PagesDone = batchPagesDone_;
    p.PagesKnown = true;
    bool any = false;
    for (std::size_t i = 0; i < batchState_.Items.size(); ++i) {
        // Files refused or skipped before the run (-1) are no pages of this batch.
        if (batchPages_[i] < 0) continue;
        any = true;
        if (batchPages_[i] == 0) p.PagesKnown = false;
        p.PagesTotal += batchPages_[i];
    }
    // A batch in which no file takes part has no known pages either.
    p.PagesKnown = p.PagesKnown && any;
    // With 30 pages in total, 12 done and 10 s a page, the end lies 18 * 10 * 1000 = 180000 ms
    // from now.
    if (p.Running && p.PagesKnown && p.SecondsPerPage > 0)
        p.EstimatedEndAt = wallMs() + static_cast<int64_t>(p.SecondsPerPage *
                                                            static_cast<double>(p.PagesTotal - p.PagesDone) * 1000.0);
    return p;
}

// Needs batchMu_ held. Lists the files not marked in batchEnded_, including the one being
// converted: with A ended, B running and C pending it gives B and C, so a file cut short is
// converted again from its start.
InterruptedBatch ClientService::remainingLocked() const {
    InterruptedBatch r;
    r.OutputRoot = batchState_.OutputRoot;
    r.Languages = batchState_.Languages;
    r.SkipConverted = batchSkipConverted_;
    for (std::size_t i = 0; i < batchState_.Items.size(); ++i)
        if (!batchEnded_[i]) r.PDFs.push_back(batchState_.Items[i].PDF);
    return r;
}

// An empty remainder removes the file, so a finished batch is not offered again. A failed write is
// only logged, and the batch goes on.
void ClientService::saveBatchResume(const InterruptedBatch& remaining) {
    if (remaining.PDFs.empty()) {
        removeFileQuietly(batchResumePath());
        return;
    }
    if (auto err = writeFileAtomically(batchResumePath(), toWire(remaining)))
        addLog(kBatchScope, "无法保存未完成的批量任务: " + err->text());
}

// Reads the file at most once and then answers from resume_, until a new batch or
// DiscardInterruptedBatch clears it.
std::optional<InterruptedBatch> ClientService::GetInterruptedBatch() {
    {
        // While a batch runs, the file describes that batch, so it must not be offered as an
        // interrupted one. This lock is released before resumeMu_ is taken; the two are not held
        // together.
        std::lock_guard lock(batchMu_);
        if (batchState_.Running) return std::nullopt;
    }
    std::unique_lock lock(resumeMu_);
    if (!resumeRead_) {
        // Set before the read, so a damaged file is reported once and not at each call.
        resumeRead_ = true;
        const std::string path = batchResumePath();
        std::error_code ec;
        if (std::filesystem::exists(fsPath(path), ec)) {
            auto text = readFileBytes(path);
            auto parsed = text ? readResume(text.value()) : Result<InterruptedBatch>(text.error());
            if (parsed && !parsed.value().PDFs.empty()) {
                resume_ = std::move(parsed.value());
            } else if (!parsed) {
                // Released first, so that logging does not happen under resumeMu_.
                lock.unlock();
                addLog(kBatchScope, fmt::format("未完成的批量任务记录已损坏，已忽略（{}）: {}", parsed.error().text(), path));
                return std::nullopt;
            }
        }
    }
    return resume_;
}

void ClientService::DiscardInterruptedBatch() {
    {
        std::lock_guard lock(resumeMu_);
        // Marks the file as read even if it never was, otherwise a later GetInterruptedBatch could
        // load it again.
        resumeRead_ = true;
        resume_.reset();
    }
    std::lock_guard lock(batchMu_);
    // A running batch owns the file now.
    if (!batchState_.Running) removeFileQuietly(batchResumePath());
}

// Records what a conversion wrote, or what an earlier one left for a skipped file.
// OpenOutputFolder and OpenMarkdown accept only these paths. Empty strings are left out, so an
// empty request cannot match.
void ClientService::allowOpening(const std::string& outputDir, const std::string& markdown) {
    std::lock_guard lock(openMu_);
    if (!outputDir.empty()) openableDirs_.insert(outputDir);
    if (!markdown.empty()) openableMarkdown_.insert(markdown);
}

// The path is looked up as the same text that allowOpening stored, so another spelling of the same
// folder is refused.
MaybeError ClientService::OpenOutputFolder(const std::string& folder) {
    bool known = false;
    {
        std::lock_guard lock(openMu_);
        known = openableDirs_.count(folder) > 0;
    }
    std::error_code ec;
    // Checked before the disk is asked, so an unlisted path gets the same answer whether it exists
    // or not.
    if (!known) return Error("只能打开本次转换的结果目录");
    if (!std::filesystem::is_directory(fsPath(folder), ec)) return Error("结果目录不存在: " + folder);
    return openProduced(folder);
}

// Works like OpenOutputFolder, with its own set and a check for a regular file, so a folder cannot
// be opened through this method.
MaybeError ClientService::OpenMarkdown(const std::string& markdown) {
    bool known = false;
    {
        std::lock_guard lock(openMu_);
        known = openableMarkdown_.count(markdown) > 0;
    }
    std::error_code ec;
    if (!known) return Error("只能打开本次转换的 Markdown 文件");
    if (!std::filesystem::is_regular_file(fsPath(markdown), ec)) return Error("Markdown 文件不存在: " + markdown);
    return openProduced(markdown);
}

MaybeError ClientService::openProduced(const std::string& path) {
    if (!shell_) return Error("no desktop shell");
    return shell_->openFile(path);
}

// Sorts a drop into PDFs and other items, then sends one event to the pages. Files keep their
// dropped order, and a folder's PDFs are inserted at the folder's place in it.
void ClientService::filesDropped(std::string_view view, const std::vector<std::string>& paths) {
    DroppedFiles d;
    d.View = std::string(view);
    std::size_t others = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        const std::filesystem::path p = fsPath(path);
        if (std::filesystem::is_directory(p, ec)) {
            // One level: the PDFs directly inside, in name order.
            std::vector<std::string> inside;
            // A folder that cannot be read gives an empty iteration because of ec, and then counts
            // as an ignored item.
            for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
                std::error_code fileEc;
                if (entry.is_regular_file(fileEc) && hasPdfExtension(entry.path())) inside.push_back(utf8Path(entry.path()));
            }
            std::sort(inside.begin(), inside.end());
            // A folder without PDFs counts as one ignored item, however many files it holds.
            if (inside.empty()) ++others;
            d.PDFs.insert(d.PDFs.end(), inside.begin(), inside.end());
        } else if (std::filesystem::is_regular_file(p, ec) && hasPdfExtension(p)) {
            d.PDFs.push_back(path);
        } else {
            ++others;
        }
    }
    // The main page converts a single file: dropping a.pdf and b.pdf keeps a.pdf and says so in
    // Refused.
    if (view == "main" && d.PDFs.size() > 1) {
        d.PDFs.resize(1);
        d.Refused = "一次只转换一个 PDF，已选第一个；多个文件请用「批量转换」";
    }
    if (others > 0)
        d.Refused = d.PDFs.empty() ? "只能拖入 PDF 文件" : fmt::format("只能拖入 PDF 文件，已忽略 {} 项", others);
    sendEvent(events::kFilesDropped, toWire(d));
}

}  // namespace vellumo
