#pragma once
// Where the Windows suites find their helper programs: beside the running test program, where the
// cross-build puts them.

#include <filesystem>
#include <string>
#include <string_view>

#include "oshelpers/wide_windows.h"

namespace vellumo::testing {

inline std::string testProgramDir() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    const std::wstring path(buf, n);
    return fromWide(path.substr(0, path.find_last_of(L"\\/")));
}

inline std::string besideTestProgram(std::string_view file) { return testProgramDir() + "\\" + std::string(file); }

// tests/support/test_child_windows.cpp
inline std::string testChild() { return besideTestProgram("vellumo_test_child_windows.exe"); }

// A path as the UTF-8 text the product's interfaces take.
inline std::string utf8Path(const std::filesystem::path& p) { return fromWide(p.wstring()); }

}  // namespace vellumo::testing
