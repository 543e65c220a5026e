// Plays the client that installs an update, from a process the test puts into a job:
//   update_starter <folder> <installer> <ready file> [<ms before exiting>]
// holds the installer open as the client does after checking it, writes the update script into the
// folder naming its own process as the client to wait for, starts it, writes "started" (or
// "error: <text>") to the ready file, then stays until killed or until the given time has passed
// (then it writes its GetTickCount64 to "<ready file>.exit" and exits).
#include <windows.h>

#include <string>

#include "oshelpers/held_file.h"
#include "oshelpers/update_launch.h"
#include "oshelpers/wide_windows.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 5) return 2;
    std::string text = "started";
    auto held = vellumo::HeldFile::open(vellumo::fromWide(argv[2]));
    if (!held) {
        text = "error: " + held.error().text();
    } else if (auto script = vellumo::writeUpdateScript(vellumo::fromWide(argv[1]), vellumo::fromWide(argv[2]),
                                                        vellumo::currentProcessId());
               !script) {
        text = "error: " + script.error().text();
    } else if (const vellumo::MaybeError err = vellumo::startUpdateScript(script.value(), held.value())) {
        text = "error: " + err->text();
    }
    // Renamed into place, so the test never reads half of it.
    const std::wstring partial = std::wstring(argv[3]) + L".partial";
    HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DWORD done = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(h);
    if (!MoveFileExW(partial.c_str(), argv[3], MOVEFILE_REPLACE_EXISTING)) return 4;
    Sleep(argc == 5 ? static_cast<DWORD>(std::stoul(argv[4])) : 120000);
    // When it ended, for a test that checks nothing started before: "<ready file>.exit".
    const std::string tick = std::to_string(GetTickCount64());
    h = CreateFileW((std::wstring(argv[3]) + L".exit").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, tick.data(), static_cast<DWORD>(tick.size()), &done, nullptr);
        CloseHandle(h);
    }
    return 0;
}
