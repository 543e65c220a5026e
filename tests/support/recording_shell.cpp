/*
 * Plays the desktop for the core: calls are noted in lists under mu_, and questions are answered
 * from queues the test fills beforehand. The accessors return copies taken under the same lock, so
 * a test can inspect them while other threads go on recording.
 */
#include "support/recording_shell.h"

namespace vellumo::testing {

void RecordingShell::sendEvent(std::string_view name, const std::string& payloadJson) {
    std::lock_guard lock(mu_);
    // Kept as parsed Json, so tests can look at values and not at the text's formatting.
    events_.push_back({std::string(name), Json::parse(payloadJson)});
}

void RecordingShell::showWindow(std::string_view name) {
    std::lock_guard lock(mu_);
    // Show, focus and capture share one list, which preserves their order relative to one another.
    windowCalls_.push_back("show:" + std::string(name));
}

void RecordingShell::focusWindow(std::string_view name) {
    std::lock_guard lock(mu_);
    windowCalls_.push_back("focus:" + std::string(name));
}

Result<std::vector<std::string>> RecordingShell::openDialog(const OpenDialogOptions& options) {
    std::lock_guard lock(mu_);
    // Noted before an answer is chosen, so a cancelled dialog is recorded too.
    dialogs_.push_back(options);
    // The queue is a public member that tests fill without mu_, so fill it before another thread
    // can open a dialog.
    if (dialogAnswers.empty()) return Error("dialog cancelled by user");
    auto answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
}

MaybeError RecordingShell::writeClipboardText(const std::string& text) {
    std::lock_guard lock(mu_);
    clipboard_.push_back(text);
    return {};
}

Result<std::optional<std::string>> RecordingShell::captureScreenRegion() {
    std::lock_guard lock(mu_);
    windowCalls_.push_back("capture");
    // Cancelling a capture is a successful result holding no value, unlike openDialog, where it is
    // an Error.
    if (captureAnswers.empty()) return std::optional<std::string>();
    auto answer = captureAnswers.front();
    captureAnswers.pop_front();
    return answer;
}

MaybeError RecordingShell::openFile(const std::string& path) {
    std::lock_guard lock(mu_);
    opened_.push_back(path);
    return {};
}

std::vector<std::string> RecordingShell::openedFiles() const {
    std::lock_guard lock(mu_);
    return opened_;
}

void RecordingShell::quit() {
    std::lock_guard lock(mu_);
    ++quits_;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

// Matches the exact name and keeps the order in which the events were sent.
std::vector<RecordingShell::Event> RecordingShell::events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<std::string> RecordingShell::windowCalls() const {
    std::lock_guard lock(mu_);
    return windowCalls_;
}

std::vector<OpenDialogOptions> RecordingShell::dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
}

std::vector<std::string> RecordingShell::clipboard() const {
    std::lock_guard lock(mu_);
    return clipboard_;
}

int RecordingShell::quits() const {
    std::lock_guard lock(mu_);
    return quits_;
}

// Drops the records in one locked step. Unused dialogAnswers and captureAnswers stay queued and
// will answer later calls, and exists keeps its value.
void RecordingShell::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    windowCalls_.clear();
    dialogs_.clear();
    clipboard_.clear();
    opened_.clear();
    quits_ = 0;
}

}  // namespace vellumo::testing
