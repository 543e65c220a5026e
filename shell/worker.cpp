#include "shell/worker.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace vellumo {

bool runOnWorker(std::function<void()> task) {
    try {
        std::thread([task = std::move(task)] {
            try {
                task();
            } catch (const std::exception& e) {
                // The core reports failures as values; reaching here is a bug, not a reason to
                // take the whole client down.
                std::fprintf(stderr, "vellumo: worker task failed: %s\n", e.what());
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace vellumo
