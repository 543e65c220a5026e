/*
 * Tests for and saves the clipboard's image by running short PowerShell scripts through
 * powershellSTA, which folds a failed start or a bad exit into one optional error. A save first
 * reserves an empty file under a new name, then has the script write the PNG to that path, and
 * checks the size last. When the script fails or the image is too large, the file is removed
 * again.
 */
#include "oshelpers/clipboard_windows.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/strings.h"
#include "oshelpers/clipboard.h"
#include "oshelpers/capture.h"

namespace vellumo {

PowershellRun powershellSTA(std::string_view script, std::chrono::milliseconds limit) {
    ProcessOptions options;
    options.program = "powershell.exe";
    options.args = {"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
    options.output = ProcessOptions::Output::Merged;
    auto run = captureProcess(options, {.timeout = limit, .outputSink = {}});
    if (!run) return {"", run.error()};
    // The output is kept beside the error, because SaveClipboardImageToTemp passes the script's
    // own message on with it.
    PowershellRun out{std::move(run.value().output), std::nullopt};
    if (!run.value().status.success()) out.error = Error(exitErrorText(run.value().status));
    return out;
}

Result<bool> ClipboardContainsImage() {
    PowershellRun run = powershellSTA(kClipboardTestScript);
    if (run.error) return *run.error;
    return asciiLower(run.output).find("true") != std::string::npos;
}

Result<std::string> SaveClipboardImageToTemp() {
    auto dir = clipboardDir();
    if (!dir) return dir.error();
    const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    auto path = createClipboardFile(dir.value(), nanos);
    if (!path) return path.error();

    PowershellRun run = powershellSTA(clipboardSaveScript(path.value()));
    if (run.error) {
        // The name was only held for this save; an empty file per failed attempt would pile up.
        std::error_code ignored;
        std::filesystem::remove(fsPath(path.value()), ignored);
        return Error::wrap(*run.error, run.error->text() + "\n" + run.output);
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(fsPath(path.value()), ec);
    // PowerShell writes the file itself, so its size can be checked only afterwards; exactly 64
    // MiB still passes.
    if (!ec && size > kMaxClipboardImageBytes) {
        std::filesystem::remove(fsPath(path.value()), ec);
        return Error(clipboardImageTooLargeText());
    }
    return path;
}

}  // namespace vellumo
