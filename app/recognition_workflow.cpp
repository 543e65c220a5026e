// An image through the local recognition service, and the text back on the clipboard. Two ways in:
// the clipboard's image, and a region the user drags on the frozen screen.

#include <chrono>

#include "app/client_service.h"
#include "app/history.h"
#include "base/local_time.h"
#include "base/utf8.h"
#include "oshelpers/clipboard.h"
#include "p2t/pix2text_runner.h"
#include "p2t/result_text.h"

#include <fmt/format.h>

namespace vellumo {

namespace {
constexpr std::string_view kKind = "公式识别";

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decodeUtf8(text, pos);
    return n;
}
}  // namespace

std::pair<OCRResult, MaybeError> ClientService::finishRecognition(OCRResult result, MaybeError error) {
    sendEvent(events::kOcrResult, toWire(result));
    return {std::move(result), std::move(error)};
}

std::pair<OCRResult, MaybeError> ClientService::RecognizeClipboardImage() {
    const auto fail = [&](const Error& err, const std::string& path) {
        addLog(kKind, "识别失败: " + err.text());
        OCRResult result;
        result.Error = err.text();
        if (!path.empty()) {
            result.ImagePath = path;
            result.ImageDataURL = imageDataURL(path);
        }
        return finishRecognition(std::move(result), err);
    };

    emit(kKind, "running", "正在读取剪贴板图片...");
    showMainWindow();

    // The clipboard first: without an image there is nothing to install or start a service for
    // (minutes on a first run), and the image taken is the one there when the user asked.
    auto saved = SaveClipboardImageToTemp();
    if (!saved) {
        setError(saved.error());
        return fail(saved.error(), "");
    }
    const std::string& path = saved.value();
    // No status report on the way: its readiness checks would run Python for nothing.
    if (auto err = ensureService()) return fail(*err, path);
    return recognizeSavedImage(path);
}

std::pair<std::optional<OCRResult>, MaybeError> ClientService::RecognizeScreenRegion() {
    const auto fail = [&](const Error& err, const std::string& path) {
        setError(err);
        addLog(kKind, "识别失败: " + err.text());
        OCRResult result;
        result.Error = err.text();
        if (!path.empty()) {
            result.ImagePath = path;
            result.ImageDataURL = imageDataURL(path);
        }
        auto [sent, error] = finishRecognition(std::move(result), err);
        return std::pair<std::optional<OCRResult>, MaybeError>{std::move(sent), std::move(error)};
    };

    emit(kKind, "running", "请拖动鼠标框选要识别的区域（Esc 取消）");
    // The screen is frozen before the main window comes up, so the window never covers the region.
    auto captured = shell_ ? shell_->captureScreenRegion() : Result<std::optional<std::string>>(Error("没有桌面外壳，无法截图"));
    // A second trigger while the overlays are up (a held hotkey repeats): the capture on the
    // screen answers for both.
    if (!captured && captured.error().text() == kCaptureBusyText) return {std::nullopt, std::nullopt};
    if (!captured) return fail(captured.error(), "");
    if (!captured.value()) {
        emit(kKind, "ready", "已取消截图识别");
        return {std::nullopt, std::nullopt};
    }
    showMainWindow();

    // Kept at once, so a service that fails to start loses no region.
    auto saved = savePngInClipboardDir(kCaptureImageStem, *captured.value());
    if (!saved) return fail(saved.error(), "");
    const std::string& path = saved.value();

    if (auto err = ensureService()) return fail(*err, path);
    auto [result, error] = recognizeSavedImage(path);
    return {std::move(result), std::move(error)};
}

std::pair<OCRResult, MaybeError> ClientService::recognizeSavedImage(const std::string& path) {
    emit(kKind, "running", "正在识别公式...");
    Recognition recognition = p2t_.RecognizeImage(path);

    OCRResult result;
    result.Text = cleanOCRText(recognition.text);
    result.Raw = std::move(recognition.raw);
    result.ImagePath = path;
    result.ImageDataURL = imageDataURL(path);
    if (recognition.error) {
        result.Error = recognition.error->text();
        setError(recognition.error);
        addLog(kKind, "识别失败: " + result.Error);
    } else {
        addLog(kKind, fmt::format("识别完成: {} 个字符，图片 {}", characters(result.Text), path));
        if (history_ && !result.Text.empty()) {  // an answer without text is nothing to find again
            // Queued: the disk and another client's lock are the writer's business, not this run's.
            history_->add({formatRFC3339Local(std::chrono::system_clock::now()), result.Text, result.Raw, path},
                          [this](const HistoryEntry& entry) { sendEvent(events::kHistoryAdded, toWire(entry)); });
        }
    }
    MaybeError copyError;
    if (!result.Text.empty() && shell_) {
        // Not fatal: the text still reaches the page with the result.
        copyError = shell_->writeClipboardText(textForCopy(result.Text, copyForm()));
        if (copyError) addLog("公式识别", "写入剪贴板失败: " + copyError->text());
    }
    MaybeError error = recognition.error;
    auto answer = finishRecognition(std::move(result), error);
    if (!error) {
        // The notice must not claim a copy that did not happen.
        emit(kKind, "ready",
             copyError ? "识别完成，但结果未能复制到剪贴板: " + copyError->text() : std::string("识别结果已复制到剪贴板"));
    }
    return answer;
}

}  // namespace vellumo
