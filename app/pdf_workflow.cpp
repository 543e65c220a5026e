// PDF to Markdown: one file from the main page, or a batch worked through in the background.

#include <fmt/format.h>

#include "app/client_service.h"
#include "base/file_text.h"
#include "base/utf8.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

constexpr std::string_view kKind = "PDF 转换";
constexpr std::string_view kBatchScope = "批量转换";

ConvertResult toRecord(const Conversion& c) {
    return {c.outputDir, c.markdown, c.log, c.error ? c.error->text() : std::string()};
}

}  // namespace

std::pair<ConvertResult, MaybeError> ClientService::ConvertPDF(const std::string& pdf, const std::string& outputRoot,
                                                              const std::string& languages) {
    if (pdf.empty()) {
        Error err("请选择 PDF 文件");
        return {ConvertResult{.OutputDir = "", .Markdown = "", .Log = "", .Error = err.text()}, err};
    }
    emit(kKind, "running", "正在转换 PDF...");
    if (auto prepared = EnsureRuntime(); prepared.second) {
        return {ConvertResult{.OutputDir = "", .Markdown = "", .Log = "", .Error = prepared.second->text()},
                prepared.second};
    }
    // Quitting ends the conversion with its process tree instead of leaving it running unseen.
    Conversion c = p2t_.ConvertPDFContext(quit_.get_token(), pdf, outputRoot, languages);
    if (c.error) {
        setError(c.error);
        emit(kKind, "error", c.error->text());
        return {toRecord(c), c.error};
    }
    emit(kKind, "ready", "PDF 转换完成");
    return {toRecord(c), std::nullopt};
}

BatchStatus ClientService::cloneBatchStateLocked() const {
    BatchStatus copy = batchState_;
    copy.Items = std::vector<BatchItem>(batchState_.Items.begin(), batchState_.Items.end());
    return copy;
}

ClientService::BatchSnapshot ClientService::batchSnapshotLocked() { return {cloneBatchStateLocked(), ++batchSeq_}; }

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
    std::vector<std::string> kept;
    for (const std::string& p : pdfs) {
        const std::string_view trimmed = trimUnicodeSpace(p);
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    if (kept.empty()) return {GetBatchStatus(), Error("请至少选择一个 PDF 文件")};

    BatchSnapshot snapshot;
    std::stop_token stop;
    {
        std::lock_guard lock(batchMu_);
        if (batchState_.Running) return {cloneBatchStateLocked(), Error("已经有批量任务在运行")};
        // Quitting cancels the batch like the user would; a batch asked for while quitting never runs.
        batchCancel_.emplace();
        stop = batchCancel_->get_token();
        if (quit_.stop_requested()) batchCancel_->request_stop();
        BatchStatus next;
        next.Running = true;
        for (std::string& p : kept) {
            BatchItem item;
            item.Name = baseName(p);
            item.PDF = std::move(p);
            item.Status = "pending";
            next.Items.push_back(std::move(item));
        }
        next.Total = static_cast<int64_t>(next.Items.size());
        next.Languages = languages;
        next.OutputRoot = outputRoot;
        next.Message = "等待开始...";
        batchState_ = std::move(next);
        snapshot = batchSnapshotLocked();
    }
    publishBatch(snapshot);
    if (auto err = startTask([this, stop, outputRoot, languages] { runBatch(stop, outputRoot, languages); })) {
        // Without its worker the batch would stay "running" until the program restarts.
        failBatchStart(*err);
        return {GetBatchStatus(), err};
    }
    return {snapshot.state, std::nullopt};
}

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
    publishBatch(snapshot);
    addLog(kBatchScope, snapshot.state.Message);
}

BatchStatus ClientService::CancelBatch() {
    std::optional<std::stop_source> cancel;
    BatchSnapshot snapshot;
    {
        std::lock_guard lock(batchMu_);
        cancel = std::move(batchCancel_);
        batchCancel_.reset();
        if (batchState_.Running) {
            batchState_.Canceled = true;
            batchState_.Message = "正在中断...";
        }
        snapshot = batchSnapshotLocked();
    }
    if (cancel) cancel->request_stop();
    publishBatch(snapshot);
    return snapshot.state;
}

void ClientService::runBatch(std::stop_token stop, std::string outputRoot, std::string languages) {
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
        const BatchStatus last = locked([this](BatchStatus& b) {
            b.Running = false;
            batchCancel_.reset();
            b.Message = b.Canceled ? fmt::format("批量任务已中断（完成 {} / 失败 {} / 跳过 {}，共 {} 个）", b.Done,
                                                 b.Failed, b.Skipped, b.Total)
                                   : fmt::format("批量任务完成（成功 {} / 失败 {}，共 {} 个）", b.Done, b.Failed, b.Total);
        });
        addLog(kBatchScope, last.Message);
    };
    const auto skipPendingFrom = [](BatchStatus& b, std::size_t from) {
        for (std::size_t j = from; j < b.Items.size(); ++j) {
            if (b.Items[j].Status != "pending") continue;
            b.Items[j].Status = "skipped";
            ++b.Skipped;
        }
    };

    locked([](BatchStatus& b) { b.Message = "正在检查运行环境..."; });
    if (auto err = runtime_.EnsurePix2Text()) {
        locked([&](BatchStatus& b) {
            b.Message = "运行环境准备失败: " + err->text();
            for (BatchItem& item : b.Items) {
                if (item.Status != "pending") continue;
                item.Status = "error";
                item.Error = err->text();
                ++b.Failed;
            }
        });
        finish();
        return;
    }

    for (std::size_t i = 0;; ++i) {
        std::string pdf;
        BatchSnapshot started;
        bool stopHere = false;
        {
            std::unique_lock lock(batchMu_);
            if (i >= batchState_.Items.size()) break;
            if (batchState_.Canceled) {
                skipPendingFrom(batchState_, i);
                stopHere = true;
            } else {
                batchState_.Current = static_cast<int64_t>(i);
                batchState_.Items[i].Status = "running";
                batchState_.Message = fmt::format("({}/{}) 正在转换 {}", i + 1, batchState_.Items.size(),
                                                  baseName(batchState_.Items[i].PDF));
                pdf = batchState_.Items[i].PDF;
            }
            started = batchSnapshotLocked();
        }
        publishBatch(started);
        if (stopHere) break;
        addLog(kBatchScope, started.state.Message);

        const Conversion c = p2t_.ConvertPDFContext(stop, pdf, outputRoot, languages);

        bool canceled = false;
        locked([&](BatchStatus& b) {
            BatchItem& item = b.Items[i];
            item.OutputDir = c.outputDir;
            item.Markdown = c.markdown;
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
            } else {
                item.Status = "done";
                ++b.Done;
            }
        });
        if (canceled) break;
    }
    finish();
}

}  // namespace vellumo
