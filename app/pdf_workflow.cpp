// PDF to Markdown: one file from the main page, or a batch worked through in the background.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app/client_service.h"
#include "base/file_text.h"
#include "base/fs_path.h"
#include "base/utf8.h"
#include "p2t/pdf_input.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

// The kind given with the status messages of a single conversion.
constexpr std::string_view kKind = "PDF 转换";
constexpr std::string_view kBatchScope = "批量转换";

// The paths and the log are kept for a failed conversion too. An empty error text is what marks
// success in the record.
ConvertResult toRecord(const Conversion& c) {
    return {c.outputDir, c.markdown, c.log, c.error ? c.error->text() : std::string()};
}

// The record for a request turned down before any conversion ran, so there are no paths and no
// log.
ConvertResult refusal(const Error& err) {
    return ConvertResult{.OutputDir = "", .Markdown = "", .Log = "", .Error = err.text()};
}

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Zero means no estimate. At 2.5 s a page with 40 pages left, the result is 100000 ms from now.
int64_t estimateEnd(double secondsPerPage, bool known, int64_t pagesLeft) {
    if (secondsPerPage <= 0 || !known) return 0;
    return wallMs() + static_cast<int64_t>(secondsPerPage * static_cast<double>(pagesLeft) * 1000.0);
}

// The tidied Markdown of an earlier run is there and younger than the PDF.
bool alreadyConverted(const ConversionTarget& t) {
    std::error_code ec;
    // Fails when the Markdown does not exist, which means the PDF has not been converted yet.
    const auto md = std::filesystem::last_write_time(fsPath(t.markdown), ec);
    if (ec) return false;
    const auto pdf = std::filesystem::last_write_time(fsPath(t.pdf), ec);
    // Equal times do not count as younger, so in doubt the file is converted again.
    return !ec && md > pdf;
}

}  // namespace

std::pair<ConvertResult, MaybeError> ClientService::ConvertPDF(const std::string& pdf, const std::string& outputRoot,
                                                              const std::string& languages) {
    // An empty page selection stands for the whole document.
    return convertPages(pdf, outputRoot, languages, "");
}

std::pair<ConvertResult, MaybeError> ClientService::ConvertPDFPages(const std::string& pdf,
                                                                   const std::string& outputRoot,
                                                                   const std::string& languages,
                                                                   const std::string& pages) {
    return convertPages(pdf, outputRoot, languages, pages);
}

// The shared path of both single conversions. It blocks until the conversion has ended. A failure
// is reported twice in the return value, as text in the record and as the error itself, so callers
// may look at either.
std::pair<ConvertResult, MaybeError> ClientService::convertPages(const std::string& pdf, const std::string& outputRoot,
                                                                 const std::string& languages,
                                                                 const std::string& pages) {
    if (pdf.empty()) {
        Error err("请选择 PDF 文件");
        return {refusal(err), err};
    }
    // A wrong path or range is refused before the runtime checks spend seconds on it.
    if (auto bad = checkPdfFile(pdf)) return {refusal(*bad), bad};
    // May be 0 for an unknown count; the range is then parsed without a known last page.
    const int64_t count = pageCount(pdf);
    auto wanted = parsePageRange(pages, count);
    if (!wanted) return {refusal(wanted.error()), wanted.error()};

    emit(kKind, "running", "正在转换 PDF...");
    // Preparation comes before StartedAt is taken, so the time it needs does not enter the speed
    // sample.
    if (auto prepared = prepareRuntime(false); prepared.second) {
        return {refusal(*prepared.second), prepared.second};
    }
    PdfProgress progress;
    progress.Scope = "single";
    progress.Running = true;
    // An empty selection means all pages, so the document's count is used. Three selected pages of
    // a 40-page PDF give a total of 3. If the count is unknown too, the total stays 0 and
    // PagesKnown is false.
    progress.PagesTotal = wanted.value().empty() ? count : static_cast<int64_t>(wanted.value().size());
    progress.PagesKnown = progress.PagesTotal > 0;
    progress.StartedAt = wallMs();
    progress.SecondsPerPage = secondsPerPage();
    progress.EstimatedEndAt = estimateEnd(progress.SecondsPerPage, progress.PagesKnown, progress.PagesTotal);
    sendProgress(progress);

    // Quitting ends the conversion with its process tree instead of leaving it running unseen.
    Conversion c = p2t_.ConvertPDFContext(quit_.get_token(), pdf, outputRoot, languages, wanted.value());
    const double seconds = static_cast<double>(wallMs() - progress.StartedAt) / 1000.0;
    // Allowed before the outcome is looked at, so whatever output a failed run reports can be
    // opened as well.
    allowOpening(c.outputDir, c.markdown);
    // This second event is sent on success and on failure, because a page that got the first one
    // would otherwise keep showing a running conversion.
    progress.Running = false;
    progress.EstimatedEndAt = 0;
    // Only a complete run shows how long the pages take. The time of a failed one covers an
    // unknown share of them and would distort the average.
    if (!c.error) {
        progress.PagesDone = progress.PagesTotal;
        if (progress.PagesKnown) recordSpeed(progress.PagesTotal, seconds);
    }
    sendProgress(progress);
    if (c.error) {
        setError(c.error);
        emit(kKind, "error", c.error->text());
        return {toRecord(c), c.error};
    }
    emit(kKind, "ready", "PDF 转换完成");
    return {toRecord(c), std::nullopt};
}

// Needs batchMu_ held. The copy can be sent or returned after the lock is released, while the
// worker goes on changing batchState_.
BatchStatus ClientService::cloneBatchStateLocked() const {
    BatchStatus copy = batchState_;
    copy.Items = std::vector<BatchItem>(batchState_.Items.begin(), batchState_.Items.end());
    return copy;
}

// Needs batchMu_ held. The number is drawn under the same lock as the copy, so a higher number
// always means a later state; publishBatch relies on this.
ClientService::BatchSnapshot ClientService::batchSnapshotLocked() { return {cloneBatchStateLocked(), ++batchSeq_}; }

// Call it without batchMu_, as sending an event should not hold up the batch state. The publishing
// lock is held through the send, so events leave in the order of their numbers: if 8 has gone out,
// a late 7 is dropped.
void ClientService::publishBatch(const BatchSnapshot& snapshot) {
    // The worker and CancelBatch publish from different threads: without an order, an older state
    // could reach the pages last and stay there ("正在中断..." on a batch long finished).
    std::lock_guard lock(batchPublishMu_);
    if (snapshot.seq <= batchPublished_) return;  // a newer state has gone out already
    batchPublished_ = snapshot.seq;
    sendEvent(events::kBatchUpdate, toWire(snapshot.state));
}

BatchStatus ClientService::GetBatchStatus() {
    std::lock_guard lock(batchMu_);
    return cloneBatchStateLocked();
}

std::pair<BatchStatus, MaybeError> ClientService::StartBatchConvert(const std::vector<std::string>& pdfs,
                                                                    const std::string& outputRoot,
                                                                    const std::string& languages) {
    return startBatch(pdfs, outputRoot, languages, false);
}

std::pair<BatchStatus, MaybeError> ClientService::StartBatchConvertSkippingConverted(
    const std::vector<std::string>& pdfs, const std::string& outputRoot, const std::string& languages) {
    return startBatch(pdfs, outputRoot, languages, true);
}

// Accepts a batch in three stages: it examines the files without a lock, installs the new state
// under batchMu_, then saves, publishes and starts the worker. It returns the state as accepted
// and does not wait for the conversions.
std::pair<BatchStatus, MaybeError> ClientService::startBatch(const std::vector<std::string>& pdfs,
                                                             const std::string& outputRoot,
                                                             const std::string& languages, bool skipConverted) {
    std::vector<std::string> kept;
    for (const std::string& p : pdfs) {
        const std::string_view trimmed = trimUnicodeSpace(p);
        // Blank entries are dropped. Duplicates are kept, and each becomes an item of its own.
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    if (kept.empty()) return {GetBatchStatus(), Error("请至少选择一个 PDF 文件")};
    {
        std::lock_guard lock(batchMu_);
        // An early answer that spares the file checks. It does not reserve the batch, since the
        // lock is released again; the second check below decides.
        if (batchState_.Running) return {cloneBatchStateLocked(), Error("已经有批量任务在运行")};
    }

    // Each file is looked at before the batch starts: a wrong path fails at once, a file converted
    // before may be skipped, and the others are counted in pages.
    struct Verdict {
        // A verdict still "pending" after the loop is a file to convert. The two others, "error"
        // and "skipped", are final and the worker passes over them.
        std::string status = "pending";
        std::string error;
        std::string outputDir;
        std::string markdown;
        int64_t pages = -1;  // -1: not part of the run; 0: count unknown
    };
    std::vector<Verdict> verdicts(kept.size());
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        Verdict& v = verdicts[i];
        // A bad file does not stop the batch: it becomes a failed item, and the others are still
        // converted.
        if (auto bad = checkPdfFile(kept[i])) {
            v.status = "error";
            v.error = bad->text();
            notes.push_back(v.error);
            continue;
        }
        if (skipConverted) {
            // If the target cannot be determined, the file is not skipped but goes on to the
            // conversion, which reports its own error.
            if (auto target = conversionTarget(kept[i], outputRoot); target && alreadyConverted(target.value())) {
                v.status = "skipped";
                v.outputDir = target.value().outputDir;
                v.markdown = target.value().markdown;
                notes.push_back("已转换过，跳过: " + baseName(kept[i]));
                // The earlier output can then be opened from the page like a fresh one.
                allowOpening(v.outputDir, v.markdown);
                continue;
            }
        }
        v.pages = pageCount(kept[i]);
    }

    // Read before batchMu_ is taken, so the file access does not happen under that lock.
    const double speed = secondsPerPage();
    BatchSnapshot snapshot;
    PdfProgress progress;
    InterruptedBatch remaining;
    std::stop_token stop;
    {
        std::lock_guard lock(batchMu_);
        // Another call may have started a batch while the files were being examined.
        if (batchState_.Running) return {cloneBatchStateLocked(), Error("已经有批量任务在运行")};
        // Quitting cancels the batch like the user would; a batch asked for while quitting never runs.
        batchCancel_.emplace();
        // The worker gets the token and the source stays in batchCancel_. The token shares the
        // source's stop state, so it still sees a request made after CancelBatch has moved the
        // source out.
        stop = batchCancel_->get_token();
        if (quit_.stop_requested()) batchCancel_->request_stop();
        BatchStatus next;
        next.Running = true;
        // batchPages_ and batchEnded_ run parallel to Items, with one entry for each item at the
        // same index. They must be refilled together with the items, under the same lock. For a
        // bad file followed by a 12-page one they hold -1, 12 and true, false, and Failed starts
        // at 1.
        batchPages_.clear();
        batchEnded_.clear();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            Verdict& v = verdicts[i];
            BatchItem item;
            item.Name = baseName(kept[i]);
            // The path is moved away here, so the name has to be taken from it first.
            item.PDF = std::move(kept[i]);
            item.Status = v.status;
            item.Error = v.error;
            item.OutputDir = v.outputDir;
            item.Markdown = v.markdown;
            if (v.status == "error") ++next.Failed;
            if (v.status == "skipped") ++next.Skipped;
            next.Items.push_back(std::move(item));
            batchPages_.push_back(v.pages);
            batchEnded_.push_back(v.status != "pending");
        }
        next.Total = static_cast<int64_t>(next.Items.size());
        next.Languages = languages;
        next.OutputRoot = outputRoot;
        next.Message = "等待开始...";
        batchState_ = std::move(next);
        batchSkipConverted_ = skipConverted;
        batchStartedAt_ = wallMs();
        batchPagesDone_ = 0;
        batchSpeed_ = speed;
        // All three copies are taken under one lock and describe the same moment; they are used
        // after it is released.
        snapshot = batchSnapshotLocked();
        progress = batchProgressLocked();
        remaining = remainingLocked();
    }
    {
        // A new batch replaces whatever an earlier run left unfinished.
        std::lock_guard lock(resumeMu_);
        resumeRead_ = true;
        resume_.reset();
    }
    // Saved before the worker starts. The worker removes the file when it finishes, and a save
    // after that would leave a finished batch to be offered again. If no file is left to convert,
    // this removes the old file instead.
    saveBatchResume(remaining);
    publishBatch(snapshot);
    sendProgress(progress);
    for (const std::string& note : notes) addLog(kBatchScope, note);
    // The strings are captured by value because the task outlives this call.
    if (auto err = startTask([this, stop, outputRoot, languages] { runBatch(stop, outputRoot, languages); })) {
        // Without its worker the batch would stay "running" until the program restarts.
        failBatchStart(*err);
        return {GetBatchStatus(), err};
    }
    return {snapshot.state, std::nullopt};
}

// Ends a batch whose worker could not be started: files still waiting fail with the reason, while
// those refused or skipped earlier keep their status. Clearing Running lets the next startBatch
// through.
void ClientService::failBatchStart(const Error& why) {
    BatchSnapshot snapshot;
    {
        std::lock_guard lock(batchMu_);
        BatchStatus& b = batchState_;
        for (BatchItem& item : b.Items) {
            if (item.Status != "pending") continue;
            item.Status = "error";
            item.Error = why.text();
            ++b.Failed;
        }
        b.Running = false;
        batchCancel_.reset();
        b.Message = fmt::format("批量任务完成（成功 {} / 失败 {}，共 {} 个）", b.Done, b.Failed, b.Total);
        snapshot = batchSnapshotLocked();
    }
    addLog(kBatchScope, snapshot.state.Message);
    publishBatch(snapshot);
}

// Only asks for the stop and returns at once. The worker marks the items and ends the batch, so
// the returned state can still say it is running. With no batch running, the state is published
// again unchanged.
BatchStatus ClientService::CancelBatch() {
    std::optional<std::stop_source> cancel;
    BatchSnapshot snapshot;
    {
        std::lock_guard lock(batchMu_);
        // Moved out so that the stop can be requested after the lock is released: request_stop
        // runs registered callbacks on this thread, and one that needed batchMu_ would deadlock.
        cancel = std::move(batchCancel_);
        batchCancel_.reset();
        if (batchState_.Running) {
            // The worker reads this flag before it starts each file; the stop token reaches the
            // conversion already running.
            batchState_.Canceled = true;
            batchState_.Message = "正在中断...";
        }
        snapshot = batchSnapshotLocked();
    }
    if (cancel) cancel->request_stop();
    publishBatch(snapshot);
    return snapshot.state;
}

// The worker's whole run: prepare the runtime, fetch missing models, convert the pending files one
// by one, then finish. Each way out goes through finish, otherwise the batch would stay "running"
// and block later ones. The arguments are taken by value because the caller has returned long
// before they are last used.
void ClientService::runBatch(std::stop_token stop, std::string outputRoot, std::string languages) {
    // Applies one change under batchMu_ and publishes the result after releasing it. The change
    // must not call anything that takes batchMu_ itself, as the mutex is not recursive.
    const auto locked = [this](auto&& change) {
        BatchSnapshot snapshot;
        {
            std::lock_guard lock(batchMu_);
            change(batchState_);
            snapshot = batchSnapshotLocked();
        }
        publishBatch(snapshot);
        return snapshot.state;
    };
    const auto finish = [&] {
        // What a quit cut short is offered again at the next start; a batch that ended, or that the
        // user interrupted, is not. Removed while still running, so a new batch's file is never hit.
        if (!quit_.stop_requested()) removeFileQuietly(batchResumePath());
        PdfProgress progress;
        BatchSnapshot snapshot;
        {
            std::lock_guard lock(batchMu_);
            BatchStatus& b = batchState_;
            // From here on a new batch can be accepted, so nothing that belongs to this one, such
            // as its resume file, may be touched after the lock is released.
            b.Running = false;
            batchCancel_.reset();
            b.Message = b.Canceled ? fmt::format("批量任务已中断（完成 {} / 失败 {} / 跳过 {}，共 {} 个）", b.Done,
                                                 b.Failed, b.Skipped, b.Total)
                                   : fmt::format("批量任务完成（成功 {} / 失败 {}，共 {} 个）", b.Done, b.Failed, b.Total);
            // Taken after Running is cleared, so this last progress carries no estimated end.
            progress = batchProgressLocked();
            snapshot = batchSnapshotLocked();
        }
        // The log and the files are final before anyone is told the batch ended.
        addLog(kBatchScope, snapshot.state.Message);
        publishBatch(snapshot);
        sendProgress(progress);
    };
    const auto hasPending = [this] {
        std::lock_guard lock(batchMu_);
        for (const BatchItem& item : batchState_.Items)
            if (item.Status == "pending") return true;
        return false;
    };
    // Needs batchMu_ held. It leaves batchEnded_ false for these items, so remainingLocked still
    // lists them and a quit can offer them again.
    const auto skipPendingFrom = [](BatchStatus& b, std::size_t from) {
        for (std::size_t j = from; j < b.Items.size(); ++j) {
            if (b.Items[j].Status != "pending") continue;
            b.Items[j].Status = "skipped";
            ++b.Skipped;
        }
    };

    // Every file refused or skipped already: there is nothing to prepare the runtime for.
    if (!hasPending()) {
        finish();
        return;
    }
    locked([](BatchStatus& b) { b.Message = "正在检查运行环境..."; });
    MaybeError prepared = runtime_.PreparePix2Text();
    // The first file would otherwise wait, in silence, for the conversion to download the models.
    if (!prepared && modelsMissing()) {
        locked([](BatchStatus& b) { b.Message = std::string(kModelFetchMessage); });
        // Takes the stop token, so a cancel or a quit can interrupt the fetch.
        prepared = fetchModels(stop);
        if (prepared && stop.stop_requested()) {
            // Interrupted while fetching: the files were not tried, so they are skipped, not failed.
            locked([&](BatchStatus& b) {
                b.Canceled = true;
                skipPendingFrom(b, 0);
            });
            finish();
            return;
        }
    }
    if (auto err = prepared) {
        // Without a runtime no file can be converted, so all that are still waiting fail with the
        // same reason.
        locked([&](BatchStatus& b) {
            b.Message = "运行环境准备失败: " + err->text();
            for (std::size_t j = 0; j < b.Items.size(); ++j) {
                BatchItem& item = b.Items[j];
                if (item.Status != "pending") continue;
                item.Status = "error";
                item.Error = err->text();
                ++b.Failed;
                batchEnded_[j] = true;
            }
        });
        finish();
        return;
    }

    // The end is tested inside the loop because the item list may be read only under batchMu_.
    for (std::size_t i = 0;; ++i) {
        std::string pdf;
        BatchSnapshot started;
        PdfProgress progress;
        bool stopHere = false;
        {
            std::unique_lock lock(batchMu_);
            if (i >= batchState_.Items.size()) break;
            // Refused or skipped when the batch was accepted.
            if (batchState_.Items[i].Status != "pending") continue;
            // A cancel that arrived between two files: this one and those after it are skipped,
            // and that state is published before the loop ends.
            if (batchState_.Canceled) {
                skipPendingFrom(batchState_, i);
                stopHere = true;
            } else {
                batchState_.Current = static_cast<int64_t>(i);
                batchState_.Items[i].Status = "running";
                // The number is the position in the whole list, refused and skipped files
                // included: the second of five items shows (2/5) even if the first was refused.
                batchState_.Message = fmt::format("({}/{}) 正在转换 {}", i + 1, batchState_.Items.size(),
                                                  baseName(batchState_.Items[i].PDF));
                // Copied so that the conversion, which can take long, runs without the lock and
                // the pages can still read the status or cancel.
                pdf = batchState_.Items[i].PDF;
            }
            started = batchSnapshotLocked();
            progress = batchProgressLocked();
        }
        publishBatch(started);
        if (stopHere) break;
        sendProgress(progress);
        addLog(kBatchScope, started.state.Message);

        const int64_t itemStarted = wallMs();
        const Conversion c = p2t_.ConvertPDFContext(stop, pdf, outputRoot, languages);
        const double seconds = static_cast<double>(wallMs() - itemStarted) / 1000.0;
        allowOpening(c.outputDir, c.markdown);

        // These are filled inside the locked change and used after it, so the file writes below
        // happen without batchMu_.
        bool canceled = false;
        int64_t measuredPages = 0;
        InterruptedBatch remaining;
        locked([&](BatchStatus& b) {
            BatchItem& item = b.Items[i];
            item.OutputDir = c.outputDir;
            item.Markdown = c.markdown;
            // Asked before the error, so a conversion ended by the stop counts as canceled and not
            // as failed. batchEnded_ stays false for it: a quit during the second of four files
            // leaves files two, three and four to be offered again.
            if (stop.stop_requested()) {
                canceled = true;
                item.Status = "canceled";
                item.Error = "用户中断";
                ++b.Skipped;
                skipPendingFrom(b, i + 1);
                // A quit cancels like the user does; the pages then read the interrupted message.
                b.Canceled = true;
            } else if (c.error) {
                item.Status = "error";
                item.Error = c.error->text();
                ++b.Failed;
                batchEnded_[i] = true;
                // A failed file's pages count as dealt with. Left out, they would stay in the
                // pages still to do and push the estimated end back for the rest of the batch.
                batchPagesDone_ += std::max<int64_t>(0, batchPages_[i]);
            } else {
                item.Status = "done";
                ++b.Done;
                batchEnded_[i] = true;
                batchPagesDone_ += std::max<int64_t>(0, batchPages_[i]);
                // Set only for a finished file. It is 0 when the page count is unknown, and then
                // no speed is recorded.
                measuredPages = batchPages_[i];
            }
            remaining = remainingLocked();
            progress = batchProgressLocked();
        });
        sendProgress(progress);
        // The sample serves later conversions. This batch's estimate goes on using batchSpeed_,
        // which was read when it was accepted.
        if (measuredPages > 0) recordSpeed(measuredPages, seconds);
        // Written after each file, so a crash costs at most the work on the file then being
        // converted. Once the last file has ended the remainder is empty and the resume file is
        // removed.
        saveBatchResume(remaining);
        if (canceled) break;
    }
    finish();
}

}  // namespace vellumo
