#include "oshelpers/clipboard_windows.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/strings.h"
#include "oshelpers/clipboard.h"
#include "oshelpers/process.h"

namespace vellumo {

PowershellRun powershellSTA(std::string_view script, std::chrono::milliseconds limit) {
    ProcessOptions options;
    options.program = "powershell.exe";
    options.args = {"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
    options.output = ProcessOptions::Output::Merged;
    auto started = ChildProcess::start(options);
    if (!started) return {"", started.error()};
    ChildProcess& child = *started.value();

    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool expired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return finished; })) {
            expired = true;
            child.kill();
        }
    });

    PowershellRun run;
    MaybeError readError;
    char buf[4096];
    for (;;) {
        auto n = child.readOut(buf, sizeof buf);
        if (!n) {
            readError = n.error();
            child.kill();
            break;
        }
        if (n.value() == 0) break;
        run.output.append(buf, n.value());
    }
    const ExitStatus status = child.wait();
    {
        std::lock_guard lock(mu);
        finished = true;
    }
    cv.notify_one();
    watchdog.join();

    // The kill's own exit code would read like a script failure: say what happened instead.
    if (expired)
        run.error = Error(fmt::format("powershell.exe killed after {} s without finishing",
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    else if (readError)
        run.error = Error(fmt::format("read powershell.exe output: {}", readError->text()));
    else if (!status.success())
        run.error = Error(exitErrorText(status));
    return run;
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
    return path;
}

}  // namespace vellumo
