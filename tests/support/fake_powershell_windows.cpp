// Stands in for powershell.exe in the clipboard tests; built as fake_powershell/powershell.exe, whose
// folder a test puts on PATH. It runs no PowerShell: it tells the clipboard scripts apart by their
// text and answers the way PowerShell does for the clipboard state named by VELLUMO_FAKE_CLIPBOARD:
//   image    the test script prints "True"; the save script writes kFakePng to the path it quotes
//   none     the test script prints "False"; the save script fails like the real throw, exit 1
//   broken   both fail with an error report on stderr, exit 1
//   hang     sleeps for a minute first
// VELLUMO_FAKE_POWERSHELL_RECORD names a file that gets one line per argument (hex of its UTF-8
// bytes), then "stdin " and what standard input is (nul / console / pipe / other).
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/fake_powershell_windows.h"

namespace {

using vellumo::testing::kFakePng;

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buf, n);
}

void write(DWORD which, std::string_view s) {
    DWORD done = 0;
    WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

bool writeFile(const std::wstring& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
    CloseHandle(h);
    return ok;
}

std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string stdinKind() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) return "console";
    switch (GetFileType(in)) {
        case FILE_TYPE_CHAR: return "nul";
        case FILE_TYPE_PIPE: return "pipe";
        default: return "other";
    }
}

bool isQuote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// The path of "$img.Save('...', " read the way PowerShell reads a single-quoted string: it ends at
// a lone quote character, and two in a row stand for the second. Empty when the text after the
// string is not what the script has there, which is what an injection would change.
std::wstring savePath(const std::wstring& script) {
    const std::wstring open = L"$img.Save('";
    const auto at = script.find(open);
    if (at == std::wstring::npos) return {};
    std::wstring path;
    std::size_t i = at + open.size();
    for (; i < script.size(); ++i) {
        if (isQuote(script[i])) {
            if (i + 1 < script.size() && isQuote(script[i + 1])) {
                path += script[++i];
                continue;
            }
            break;
        }
        path += script[i];
    }
    const std::wstring rest = L"', [Drawing.Imaging.ImageFormat]::Png)\n$img.Dispose()\n";
    if (script.compare(i, std::wstring::npos, rest) != 0) return {};
    return path;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const std::wstring record = env(L"VELLUMO_FAKE_POWERSHELL_RECORD"); !record.empty()) {
        std::string text;
        for (int i = 1; i < argc; ++i) text += hex(utf8(argv[i])) + "\n";
        text += "stdin " + stdinKind() + "\n";
        writeFile(record, text);
    }
    const std::wstring script = argc > 1 ? argv[argc - 1] : L"";
    const bool save = script.find(L"$img.Save(") != std::wstring::npos;
    const std::wstring mode = env(L"VELLUMO_FAKE_CLIPBOARD");

    if (mode == L"hang") Sleep(60000);
    if (mode == L"image" && !save) {
        write(STD_OUTPUT_HANDLE, "True\r\n");
        return 0;
    }
    if (mode == L"image") {
        const std::wstring path = savePath(script);
        if (path.empty()) {
            write(STD_ERROR_HANDLE, "fake powershell: the script's Save line is not intact\r\n");
            return 1;
        }
        if (!writeFile(path, kFakePng)) {
            write(STD_ERROR_HANDLE, "fake powershell: cannot write " + utf8(path) + "\r\n");
            return 1;
        }
        return 0;
    }
    if (mode == L"none" && !save) {
        write(STD_OUTPUT_HANDLE, "False\r\n");
        return 0;
    }
    if (mode == L"none") {
        // What Windows PowerShell 5.1 prints for the script's throw, split over both streams.
        write(STD_ERROR_HANDLE, "Clipboard does not contain an image.\r\n");
        write(STD_OUTPUT_HANDLE, "At line:5 char:3\r\n");
        write(STD_ERROR_HANDLE,
              "+   throw 'Clipboard does not contain an image.'\r\n"
              "    + CategoryInfo          : OperationStopped: (Clipboard does not contain an image.:String) [], "
              "RuntimeException\r\n");
        return 1;
    }
    write(STD_ERROR_HANDLE, "Add-Type : Cannot add type. The assembly 'System.Windows.Forms' could not be found.\r\n");
    return 1;
}
