#pragma once
// A log function for tests that keeps every (scope, line) it receives, from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_func.h"

namespace vellumo::testing {

struct LogRecorder {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> entries;
    // Optional: sees each line after it is stored, outside the lock (to react to a line mid-run).
    std::function<void(std::string_view line)> onLine;

    LogFunc func() {
        return [this](std::string_view scope, std::string_view line) {
            {
                std::lock_guard lock(mu);
                entries.emplace_back(scope, line);
            }
            if (onLine) onLine(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [s, l] : entries) out.push_back(l);
        return out;
    }
};

}  // namespace vellumo::testing
