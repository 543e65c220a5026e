#pragma once
// Paths are UTF-8 text everywhere in the client; std::filesystem needs to be told so on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo {

inline std::filesystem::path fsPath(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Path(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace vellumo
