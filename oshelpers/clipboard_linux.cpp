// The clipboard's image on Linux: xclip on X11, wl-paste when only a Wayland display exists. The
// image goes byte for byte from the tool's output into the file; no shell is involved.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs_path.h"
#include "base/file_text.h"
#include "oshelpers/capture.h"
#include "oshelpers/clipboard.h"

namespace vellumo {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(5);
// Large screenshots cross the X selection in chunks; a stuck owner must not hang a recognition.
constexpr auto kSaveTimeout = std::chrono::seconds(60);
constexpr std::string_view kPng = "image/png";

struct Tool {
    std::string program;
    std::string package;  // the Debian package that provides it
    std::vector<std::string> listArgs;
    std::vector<std::string> pngArgs;
};

bool waylandOnly() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* x = std::getenv("DISPLAY");
    return w && *w && !(x && *x);
}

Tool tool() {
    if (waylandOnly()) return {"wl-paste", "wl-clipboard", {"--list-types"}, {"--no-newline", "--type", "image/png"}};
    return {"xclip", "xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"},
            {"-selection", "clipboard", "-t", "image/png", "-o"}};
}

// Runs the tool; a tool that cannot be started is named together with the package to install.
Result<CapturedRun> runTool(const Tool& t, const std::vector<std::string>& args, const CaptureLimits& limits) {
    auto run = captureProcess({t.program, args, "", {}, ProcessOptions::Output::Separate}, limits);
    if (!run) {
        return Error::wrap(run.error(), fmt::format("{} (剪贴板工具 {} 不可用，请安装软件包 {})", run.error().text(),
                                                    t.program, t.package));
    }
    return run;
}

// The run's failure as "exit status N", a line feed and what the tool said.
Error exitFailure(const CapturedRun& run) {
    const Error cause(exitErrorText(run.status));
    return Error::wrap(cause, fmt::format("{}\n{}{}", cause.text(), run.output, run.errorOutput));
}

// The offered types, one per line. An empty clipboard makes xclip fail; that is "no image" too.
Result<std::string> listTypes(const Tool& t) {
    auto run = runTool(t, t.listArgs, {.timeout = kListTimeout, .outputSink = {}});
    if (!run) return run.error();
    if (!run.value().status.success()) return std::string();
    return run.value().output;
}

// One type a line, as the tools list them.
std::vector<std::string> typeLines(const std::string& types) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < types.size();) {
        std::size_t end = types.find('\n', at);
        if (end == std::string::npos) end = types.size();
        std::string type = types.substr(at, end - at);
        at = end + 1;
        while (!type.empty() && (type.back() == '\r' || type.back() == ' ')) type.pop_back();
        if (!type.empty()) out.push_back(std::move(type));
    }
    return out;
}

bool offersPng(const std::string& types) {
    for (const std::string& t : typeLines(types))
        if (t == kPng) return true;
    return false;
}

}  // namespace

Result<bool> ClipboardContainsImage() {
    auto types = listTypes(tool());
    if (!types) return types.error();
    return offersPng(types.value());
}

Result<std::string> SaveClipboardImageToTemp() {
    auto dir = clipboardDir();
    if (!dir) return dir.error();
    const Tool t = tool();

    auto types = listTypes(t);
    if (!types) return Error::wrap(types.error(), types.error().text() + "\n");
    if (!offersPng(types.value())) {
        // The shape a failed save script has: the exit error, a line feed, the report.
        std::string offered;
        for (const std::string& type : typeLines(types.value())) {
            // X's own bookkeeping targets tell a person nothing.
            if (type == "TARGETS" || type == "TIMESTAMP" || type == "MULTIPLE" || type == "SAVE_TARGETS") continue;
            offered += (offered.empty() ? "" : " ") + type;
        }
        const Error cause("exit status 1");
        return Error::wrap(cause, fmt::format("{}\n{}{}", cause.text(), kNoImageMessage,
                                              offered.empty() ? "" : fmt::format(" (offered: {})", offered)));
    }

    const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    auto path = createClipboardFile(dir.value(), nanos);
    if (!path) return path.error();

    std::ofstream out(fsPath(path.value()), std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    auto run = runTool(t, t.pngArgs,
                       {.timeout = kSaveTimeout, .outputSink = [&](std::string_view block) -> MaybeError {
                            // Past the bound the tool is stopped: a huge image is refused, not kept.
                            written += block.size();
                            if (written > kMaxClipboardImageBytes) return Error(clipboardImageTooLargeText());
                            out.write(block.data(), static_cast<std::streamsize>(block.size()));
                            if (!out) return Error(fmt::format("write {}: failed", path.value()));
                            return std::nullopt;
                        }});
    out.close();
    // An empty or half-written file is no image to keep.
    if (!run) {
        removeFileQuietly(path.value());
        return Error::wrap(run.error(), run.error().text() + "\n");
    }
    if (!run.value().status.success()) {
        removeFileQuietly(path.value());
        return exitFailure(run.value());
    }
    if (out.fail()) {
        removeFileQuietly(path.value());
        return Error(fmt::format("close {}: failed", path.value()));
    }
    return path.value();
}

}  // namespace vellumo
