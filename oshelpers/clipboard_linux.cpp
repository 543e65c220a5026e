#include <cstdlib>
#include <string>
#include <vector>

#include "oshelpers/clipboard.h"
#include "oshelpers/process.h"

namespace vellumo {

namespace {

// Runs a clipboard tool and returns its standard output, or the failure.
Result<std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    auto started = ChildProcess::start({program, args, "", {}, ProcessOptions::Output::Separate});
    if (!started) return started.error();
    ChildProcess& child = *started.value();
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = child.readOut(buf, sizeof buf);
        if (!n || n.value() == 0) break;
        out.append(buf, n.value());
    }
    const ExitStatus status = child.wait();
    if (!status.success()) return Error(exitErrorText(status));
    return out;
}

bool wayland() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return w && *w && !(std::getenv("DISPLAY") && *std::getenv("DISPLAY"));
}

}  // namespace

Result<bool> ClipboardContainsImage() {
    auto targets = wayland() ? capture("wl-paste", {"--list-types"})
                             : capture("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
    if (!targets) return targets.error();
    return targets.value().find("image/png") != std::string::npos;
}

}  // namespace vellumo
