#pragma once
// Small ASCII text helpers shared by the parsers of outside texts (HTTP heads, pip output).

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace vellumo {

inline bool isAsciiSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Without white space at both ends.
inline std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string asciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace vellumo
