/*
 * Converts text between UTF-8 and UTF-16 and wraps two Win32 queries so that callers see only
 * UTF-8. Both converters measure first and then fill a string of that size. The environment and
 * error-text lookups call the W functions and pass their results back through the converter.
 */
#include "oshelpers/wide_windows.h"

#include <fmt/format.h>

namespace vellumo {

std::wstring toWide(std::string_view utf8) {
    // A length of 0 makes the API call fail, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string fromWide(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::optional<std::string> environmentVariable(std::string_view name) {
    const std::wstring wname = toWide(name);
    for (;;) {
        const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
        if (size == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        std::wstring value(size, L'\0');
        const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
        // On success the count excludes the terminator: "abc" gives size 4 and got 3. A buffer too
        // small returns the size needed, which is not below size.
        if (got < size) {  // otherwise it grew in between: ask again
            value.resize(got);
            return fromWide(value);
        }
    }
}

std::string systemErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in buf, hence the cast;
    // LocalFree must release it.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = fromWide(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = fmt::format("error {}", code);
    return text;
}

}  // namespace vellumo
