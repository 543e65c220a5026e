#pragma once
// Test equipment for the Windows suites: helper programs beside the test program, environment
// variables set for one test, scratch folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "oshelpers/wide_windows.h"

namespace vellumo::testing {

// The folder of the running test program, where the build puts the helper programs too.
inline std::string testProgramDir() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring path(buf, n);
    return fromWide(path.substr(0, path.find_last_of(L"\\/")));
}

inline std::string besideTestProgram(std::string_view file) { return testProgramDir() + "\\" + std::string(file); }

inline std::string testChild() { return besideTestProgram("vellumo_test_child_windows.exe"); }

inline std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = toWide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(wname.c_str(), v.data(), n));
    return fromWide(v);
}

inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(toWide(name).c_str(), value ? toWide(*value).c_str() : nullptr);
}

// Sets (or, with nullopt, removes) a variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getEnv(name_)) {
        setEnv(name_, value);
    }
    ~ScopedEnv() { setEnv(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view tag) {
        wchar_t tmp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, tmp);
        path_ = fromWide(tmp) + "vellumo-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64());
        CreateDirectoryW(toWide(path_).c_str(), nullptr);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(toWide(path_)), ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vellumo::testing
