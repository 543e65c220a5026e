#pragma once
// The one seam between the core and the desktop shell. The Qt shell implements it; the core's
// tests use a recording fake.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumo {

// captureScreenRegion's refusal while a capture is already on the screen (a held hotkey repeats).
inline constexpr std::string_view kCaptureBusyText = "已有一个截图识别正在进行";

struct DialogFilter {
    std::string displayName;
    std::string pattern;  // "*.pdf"
};

struct OpenDialogOptions {
    std::string title;
    bool multiple = false;          // several files may be chosen
    bool folders = false;           // folders selectable, files not
    bool canCreateFolders = true;
    std::vector<DialogFilter> filters;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // False until the shell application has been created: events sent before are dropped.
    virtual bool applicationExists() const = 0;
    // Delivers one event with its JSON payload to every page, hidden ones included.
    virtual void sendEvent(std::string_view name, const std::string& payloadJson) = 0;
    // Shows the named window ("main", "logs", "batch"), creating it anew if it was closed.
    virtual void showWindow(std::string_view name) = 0;
    virtual void focusWindow(std::string_view name) = 0;
    // A native open dialog without owner; the chosen paths cleaned. A cancelled dialog answers an
    // error whose text contains "cancel".
    virtual Result<std::vector<std::string>> openDialog(const OpenDialogOptions& options) = 0;
    virtual MaybeError writeClipboardText(const std::string& text) = 0;
    // The screen frozen, the user drags a rectangle; answers the region as PNG bytes in the
    // screen's own pixels, or nothing when the user cancelled (Esc, a click without a drag). Waits
    // for the user as long as they take; an error when the screen cannot be captured here, and
    // kCaptureBusyText while another capture is on the screen.
    virtual Result<std::optional<std::string>> captureScreenRegion() = 0;
    // Opens a file with the desktop's program for it (an image in the image viewer).
    virtual MaybeError openFile(const std::string& path) = 0;
    virtual void quit() = 0;
};

}  // namespace vellumo
