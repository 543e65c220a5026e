// Replacing a file's content atomically on Windows: a new file beside it, then MoveFileEx.

#include <windows.h>

#include <fstream>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"

namespace vellumo {

namespace {

std::string systemReason(int err) { return std::generic_category().message(err); }

}  // namespace

MaybeError writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::string scratch = scratchPathBeside(path);
    {
        std::ofstream out(fsPath(scratch), std::ios::binary | std::ios::trunc);
        if (!out) return Error(fmt::format("create {}: {}", scratch, systemReason(errno ? errno : EACCES)));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            removeFileQuietly(scratch);
            return Error(fmt::format("write {}: {}", scratch, systemReason(EIO)));
        }
    }
    // MoveFileEx replaces an existing target; a plain rename would refuse it.
    if (!MoveFileExW(fsPath(scratch).c_str(), fsPath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        removeFileQuietly(scratch);
        return Error(fmt::format("replace {}: Windows error {}", path, code));
    }
    return {};
}

}  // namespace vellumo
