#pragma once
// A DesktopShell that records what the core asks of it, for the core's tests.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_shell.h"
#include "app/records.h"

namespace vellumo::testing {

class RecordingShell : public DesktopShell {
public:
    struct Event {
        std::string name;
        Json payload;
    };

    bool exists = true;
    // What the next dialogs answer, in order; an empty queue answers "cancelled".
    std::deque<Result<std::vector<std::string>>> dialogAnswers;
    // What the next screen captures answer (PNG bytes, nothing = cancelled), in order; an empty
    // queue answers "cancelled".
    std::deque<Result<std::optional<std::string>>> captureAnswers;

    bool applicationExists() const override { return exists; }
    void sendEvent(std::string_view name, const std::string& payloadJson) override;
    void showWindow(std::string_view name) override;
    void focusWindow(std::string_view name) override;
    Result<std::vector<std::string>> openDialog(const OpenDialogOptions& options) override;
    MaybeError writeClipboardText(const std::string& text) override;
    Result<std::optional<std::string>> captureScreenRegion() override;
    MaybeError openFile(const std::string& path) override;
    void quit() override;

    // Forgets what was recorded so far (events, window calls, dialogs, clipboard, quits).
    void clear();

    std::vector<Event> events() const;
    std::vector<Event> events(std::string_view name) const;
    // "show:main", "focus:main", ..., and "capture" for each screen capture, in order.
    std::vector<std::string> windowCalls() const;
    std::vector<OpenDialogOptions> dialogs() const;
    std::vector<std::string> clipboard() const;
    std::vector<std::string> openedFiles() const;
    int quits() const;

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::vector<std::string> windowCalls_;
    std::vector<OpenDialogOptions> dialogs_;
    std::vector<std::string> clipboard_;
    std::vector<std::string> opened_;
    int quits_ = 0;
};

}  // namespace vellumo::testing
