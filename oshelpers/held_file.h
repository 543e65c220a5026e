#pragma once
// A downloaded file held open from its check to its use, so what is unpacked or run is the file
// that was checked, not whatever a path names a moment later. Windows: opened without write or
// delete sharing, so nobody can change, replace or rename it while it is held. POSIX: the
// descriptor keeps the checked file even if the name is swapped, and a child reaches that same
// file through /proc/<our pid>/fd/<n>.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

class HeldFile {
public:
    // Opens an existing regular file for reading; a symbolic link is refused (POSIX).
    static Result<HeldFile> open(const std::string& path);

    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // Reads the whole file from its start, block by block.
    MaybeError readAll(const std::function<void(std::string_view block)>& sink);
    std::int64_t size() const;
    // The name under which a child process opens exactly this file while it is held.
    std::string pathForChild() const;
    const std::string& path() const { return path_; }
    // The descriptor (POSIX) or HANDLE (Windows), still owned by this object.
    std::intptr_t nativeHandle() const { return handle_; }

private:
    HeldFile() = default;
    std::string path_;
    std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows); -1: none
};

// The folder `name` inside the client's data folder, created if missing, private to the user
// (POSIX: mode 0700, owned by the user, not a symbolic link). Downloads that get run or unpacked
// live here, never in a shared temporary folder.
Result<std::string> privateDataDir(std::string_view name);

}  // namespace vellumo
