// Starts the update script the way the client does, from a process the test puts into a job:
//   update_starter <script> <ready file>
// writes "started" (or "error: <text>") to the ready file, then waits to be killed.
#include <windows.h>

#include <string>

#include "oshelpers/update_launch.h"
#include "oshelpers/wide_windows.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const vellumo::MaybeError err = vellumo::startUpdateScript(vellumo::fromWide(argv[1]));
    const std::string text = err ? "error: " + err->text() : "started";
    // Renamed into place, so the test never reads half of it.
    const std::wstring partial = std::wstring(argv[2]) + L".partial";
    HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DWORD done = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(h);
    if (!MoveFileExW(partial.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING)) return 4;
    Sleep(120000);
    return 0;
}
