// Stands in for the downloaded update installer: writes "<its own path>.record" holding "tick N"
// (GetTickCount64 when it started) and then its arguments, one a line, in UTF-8. With the single
// argument --warm-up it only exits: under Wine a copied executable may need a first start.
// A windows program, as installers are: `start` opens no console for it.
#include <windows.h>
#include <shellapi.h>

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

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 4;
    if (argc == 2 && std::wstring_view(argv[1]) == L"--warm-up") return 0;
    std::string text = "tick " + std::to_string(GetTickCount64()) + "\n";
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    // Written under a temporary name and renamed, so a reader never sees half of it.
    const std::wstring record = std::wstring(self, n) + L".record";
    const std::wstring partial = record + L".partial";
    HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD done = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(h);
    return MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}
