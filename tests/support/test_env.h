#pragma once
// Scratch folders and environment variables that tests set and restore.

#include <filesystem>
#include <optional>
#include <string>

namespace vellumo::testing {

// A fresh folder under the temp folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content, bool executable = false) const;

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& path);

#ifndef _WIN32
// A /proc file, read with plain system calls: empty when the process ended before or while it was
// read (the standard streams throw there, from inside a read).
std::string readProcFile(const std::filesystem::path& path);
#endif

}  // namespace vellumo::testing
