// A Windows child for the process and runner tests. Its arguments are commands, run in order:
//   out TEXT | err TEXT     TEXT and "\n" on stdout / stderr (raw bytes, no CRT text mode)
//   raw TEXT                TEXT on stdout without a line end
//   crlf TEXT               TEXT and "\r\n" on stdout
//   args ...                every following argument as hex of its UTF-8 bytes, one per line on stdout
//   env NAME                NAME=value on stdout, or "NAME unset"
//   cwd                     the current folder on stdout
//   sleep MS                sleeps
//   grandchild              starts this program with "out grandchild-started sleep 60000", handing it
//                           the standard handles (so it holds the pipes), and prints "pid N"
//   listen PORT             listens on 127.0.0.1:PORT (kept open until the end) and prints "listening"
//   grandchild-listen PORT  starts this program with "listen PORT sleep 60000" and prints "pid N"
//   exit N                  exits with code N
// wmain (-municode): the arguments arrive as the UTF-16 the parent's command line produced.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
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

void write(DWORD which, std::string_view s) {
    DWORD done = 0;
    WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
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

int startGrandchild(const std::wstring& args = L"out grandchild-started sleep 60000") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

bool listenOn(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view cmd = argv[i];
        const auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
        if (cmd == L"out") {
            write(STD_OUTPUT_HANDLE, utf8(next()) + "\n");
        } else if (cmd == L"err") {
            write(STD_ERROR_HANDLE, utf8(next()) + "\n");
        } else if (cmd == L"raw") {
            write(STD_OUTPUT_HANDLE, utf8(next()));
        } else if (cmd == L"crlf") {
            write(STD_OUTPUT_HANDLE, utf8(next()) + "\r\n");
        } else if (cmd == L"args") {
            for (++i; i < argc; ++i) write(STD_OUTPUT_HANDLE, hex(utf8(argv[i])) + "\n");
        } else if (cmd == L"env") {
            const std::wstring name = next();
            wchar_t buf[32768];
            const DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32768);
            write(STD_OUTPUT_HANDLE,
                  n == 0 ? utf8(name) + " unset\n" : utf8(name) + "=" + utf8(std::wstring_view(buf, n)) + "\n");
        } else if (cmd == L"cwd") {
            wchar_t buf[MAX_PATH];
            const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
            write(STD_OUTPUT_HANDLE, utf8(std::wstring_view(buf, n)) + "\n");
        } else if (cmd == L"sleep") {
            Sleep(static_cast<DWORD>(std::stoul(next())));
        } else if (cmd == L"grandchild") {
            const int pid = startGrandchild();
            if (pid == 0) return 3;
            write(STD_OUTPUT_HANDLE, "pid " + std::to_string(pid) + "\n");
        } else if (cmd == L"listen") {
            if (!listenOn(std::stoi(next()))) return 4;
            write(STD_OUTPUT_HANDLE, "listening\n");
        } else if (cmd == L"grandchild-listen") {
            const int pid = startGrandchild(L"listen " + next() + L" sleep 60000");
            if (pid == 0) return 3;
            write(STD_OUTPUT_HANDLE, "pid " + std::to_string(pid) + "\n");
        } else if (cmd == L"exit") {
            return std::stoi(next());
        } else {
            write(STD_ERROR_HANDLE, "test_child_windows: unknown command " + utf8(cmd) + "\n");
            return 99;
        }
    }
    return 0;
}
