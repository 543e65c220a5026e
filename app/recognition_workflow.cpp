// The clipboard's image through the local recognition service, and the text back on the clipboard.

#include "app/client_service.h"
#include "oshelpers/clipboard.h"
#include "p2t/pix2text_runner.h"
#include "p2t/result_text.h"

namespace vellumo {

namespace {
constexpr std::string_view kKind = "公式识别";
}

std::pair<OCRResult, MaybeError> ClientService::RecognizeClipboardImage() {
    const auto finish = [this](OCRResult result, MaybeError error) {
        sendEvent(events::kOcrResult, toWire(result));
        return std::pair<OCRResult, MaybeError>{std::move(result), std::move(error)};
    };
    const auto failBeforeImage = [&](const Error& err) {
        OCRResult result;
        result.Error = err.text();
        return finish(std::move(result), err);
    };

    emit(kKind, "running", "正在读取剪贴板图片...");
    showMainWindow();

    // The service first: the image read is the one on the clipboard once the start has finished.
    if (auto started = StartPix2Text(); started.second) return failBeforeImage(*started.second);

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
    }
    MaybeError copyError;
    if (!result.Text.empty() && shell_) {
        // Not fatal: the text still reaches the page with the result.
        copyError = shell_->writeClipboardText(result.Text);
        if (copyError) addLog("公式识别", "写入剪贴板失败: " + copyError->text());
    }
    MaybeError error = recognition.error;
    auto answer = finish(std::move(result), error);
    if (!error) {
        // The notice must not claim a copy that did not happen.
        emit(kKind, "ready",
             copyError ? "识别完成，但结果未能复制到剪贴板: " + copyError->text() : std::string("识别结果已复制到剪贴板"));
    }
    return answer;
}

}  // namespace vellumo
