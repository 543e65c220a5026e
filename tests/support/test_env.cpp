/*
 * Gives tests scratch folders, temporary environment variables and whole-file reads. TempDir and
 * ScopedEnv undo their work in their destructors. The environment belongs to the whole process, so
 * overlapping ScopedEnv objects for one name must end in reverse order to bring back the first
 * value.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include "oshelpers/wide_windows.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellumo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        path_ = base / ("vellumo-test-" + std::to_string(rd()));
        // Returns false when the folder already exists, so a clash draws another number and two
        // tests don't share a folder; other failures throw.
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const std::string& name, const std::string& content, bool executable) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\n" unchanged on Windows. The unnamed stream closes at the end of this
    // statement, so the content is written out before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    if (executable) {
        fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
    }
    return p;
}

namespace {

#ifdef _WIN32
// The process environment itself, in UTF-16: the CRT's narrow copy would mangle non-ASCII values.
std::optional<std::string> getEnv(const std::string& name) { return environmentVariable(name); }
void setEnv(const std::string& name, const std::optional<std::string>& value) {
    // A null value removes the variable.
    SetEnvironmentVariableW(toWide(name).c_str(), value ? toWide(*value).c_str() : nullptr);
}
#else
std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Copied at once, since a later setenv may invalidate the pointer. An unset variable stays
    // distinct from an empty one.
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}
#endif

}  // namespace

// Members initialise in declaration order, so name_ has to be declared before old_, which reads
// it. The old value is saved before the new one is set.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getEnv(name_)) {
    setEnv(name_, value);
}

// If the variable was unset before, old_ is empty and this removes it again.
ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

// A file that can't be opened reads as "", just like an empty one.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifndef _WIN32
std::string readProcFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    // Reads until the end without asking for a size, because files under /proc commonly report 0.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}
#endif

}  // namespace vellumo::testing
