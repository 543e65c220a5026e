// A scriptable child process for the runner tests. Arguments are steps, done in order:
//   out TEXT | err TEXT   a line on stdout / stderr      raw TEXT   stdout, no line end
//   crlf TEXT             stdout with "\r\n"             big N      a line of N 'x' on stdout
//   sleep MS              pause                          exit N     exit with code N
//   env NAME              "NAME=value" on stdout         cwd        the working folder on stdout
//   grandchild MS         a child that keeps the pipes open for MS and writes its pid to stdout
//   pidfile PATH          write this process's pid to PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        const std::string arg = i + 1 < argc ? argv[i + 1] : "";
        if (op == "out") {
            std::cout << arg << '\n' << std::flush;
        } else if (op == "err") {
            std::cerr << arg << '\n' << std::flush;
        } else if (op == "raw") {
            std::cout << arg << std::flush;
        } else if (op == "crlf") {
            std::cout << arg << "\r\n" << std::flush;
        } else if (op == "big") {
            std::cout << std::string(std::stoul(arg), 'x') << '\n' << std::flush;
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        } else if (op == "exit") {
            return std::stoi(arg);
        } else if (op == "env") {
            const char* v = std::getenv(arg.c_str());
            std::cout << arg << '=' << (v ? v : "") << '\n' << std::flush;
        } else if (op == "cwd") {
#ifndef _WIN32
            char buf[4096];
            std::cout << (getcwd(buf, sizeof buf) ? buf : "") << '\n' << std::flush;
#endif
            continue;
        } else if (op == "pidfile") {
#ifndef _WIN32
            std::ofstream(arg) << getpid() << '\n';
#endif
        } else if (op == "grandchild") {
#ifndef _WIN32
            const pid_t pid = fork();
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
                _exit(0);
            }
            std::cout << pid << '\n' << std::flush;
#endif
        } else {
            std::cerr << "test_child: unknown step " << op << '\n';
            return 99;
        }
        ++i;  // every step but cwd takes one argument
    }
    return 0;
}
