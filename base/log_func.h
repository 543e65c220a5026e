#pragma once

#include <functional>
#include <string_view>

namespace vellumo {

// Where command lines and output lines go: (scope, line). May be empty; callers check before calling.
// It is called from reader threads concurrently, so whatever is bound must be thread-safe.
using LogFunc = std::function<void(std::string_view scope, std::string_view line)>;

}  // namespace vellumo
