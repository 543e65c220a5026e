// Stands in for timeout.exe, which Wine's cmd lacks, in the update script tests; built as
// fake_timeout/timeout.exe, which a test copies into Wine's system folder. Like the real one it refuses to run
// when its standard input is not a console, and otherwise waits the seconds after /t. It writes
// what it saw to the file named by VELLUMO_FAKE_TIMEOUT_RECORD: its arguments on one line, then
// "stdin console" or "stdin redirected", then "done tick N" (GetTickCount64) after waiting.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void append(const std::wstring& file, const std::string& line) {
    if (file.empty()) return;
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    const std::string text = line + "\n";
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(L"VELLUMO_FAKE_TIMEOUT_RECORD", buf, 32768);
    const std::wstring record = n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();

    std::string args;
    int seconds = -1;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += ' ';
        args += utf8(argv[i]);
        if (std::wstring_view(argv[i]) == L"/t" && i + 1 < argc) seconds = _wtoi(argv[i + 1]);
    }
    append(record, args);
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        append(record, "stdin redirected");
        const std::string_view msg = "ERROR: Input redirection is not supported, exiting the process immediately.\r\n";
        DWORD done = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg.data(), static_cast<DWORD>(msg.size()), &done, nullptr);
        return 1;
    }
    append(record, "stdin console");
    if (seconds > 0) Sleep(static_cast<DWORD>(seconds) * 1000);
    append(record, "done tick " + std::to_string(GetTickCount64()));
    return 0;
}
