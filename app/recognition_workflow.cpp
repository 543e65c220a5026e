// The clipboard's image through the local recognition service, and the text back on the clipboard.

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

std::pair<OCRResult, MaybeError> ClientService::RecognizeClipboardImage() {
    const auto finish = [this](OCRResult result, MaybeError error) {
        sendEvent(events::kOcrResult, toWire(result));
        return std::pair<OCRResult, MaybeError>{std::move(result), std::move(error)};
    };
    const auto failBeforeImage = [&](const Error& err) {
        addLog(kKind, "识别失败: " + err.text());
        OCRResult result;
        result.Error = err.text();
        return finish(std::move(result), err);
    };

    emit(kKind, "running", "正在读取剪贴板图片...");
    showMainWindow();

    // The service first: the image read is the one on the clipboard once the start has finished.
    // No status report on the way: its readiness checks would run Python for nothing.
    if (auto err = ensureService()) return failBeforeImage(*err);

    auto saved = SaveClipboardImageToTemp();
    if (!saved) {
        setError(saved.error());
        return failBeforeImage(saved.error());
    }
    const std::string& path = saved.value();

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
    if (!result.Text.empty() && shell_) {
        // Not fatal: the text still reaches the page with the result.
        if (auto err = shell_->writeClipboardText(result.Text)) addLog("公式识别", "写入剪贴板失败: " + err->text());
    }
    MaybeError error = recognition.error;
    auto answer = finish(std::move(result), error);
    if (!error) emit(kKind, "ready", "识别结果已复制到剪贴板");
    return answer;
}

}  // namespace vellumo
