#pragma once
// A private Xvfb display for tests that need a real X server (clipboard tools, the global hotkey),
// and the X tools that drive it. DISPLAY points at it while the object lives.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vellumo::testing {

class VirtualDisplay {
public:
    // `screen`: Xvfb's "WxHxD" for its one screen.
    explicit VirtualDisplay(const std::string& screen = "640x480x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Empty when the display is up; otherwise why not (the test then fails with it).
    const std::string& problem() const { return problem_; }
    const std::string& name() const { return name_; }

    // Runs an X tool on this display to its end, bounded; its exit code, -1 when it did not end.
    int run(const std::vector<std::string>& argv, int timeoutSeconds = 10) const;
    // Starts a tool that stays (xclip serving the selection); it is killed with the display.
    bool spawn(const std::vector<std::string>& argv);

private:
    std::string name_;
    std::string problem_;
    long server_ = -1;
    std::vector<long> helpers_;
    std::optional<ScopedEnv> display_;
    std::optional<ScopedEnv> wayland_;
};

}  // namespace vellumo::testing
