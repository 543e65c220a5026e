// The program both sides of the command runner benchmark run: COUNT lines of WIDTH bytes (the line
// feed included) on standard output, written in large blocks so the writer is never the bottleneck.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: line_source COUNT WIDTH\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    const std::size_t width = static_cast<std::size_t>(std::atol(argv[2]));
    if (count < 0 || width < 1) return 2;
    std::string line(width, 'x');
    line.back() = '\n';
    std::string block;
    const std::size_t perBlock = std::max<std::size_t>(1, (1u << 20) / width);
    for (std::size_t i = 0; i < perBlock; ++i) {
        line[0] = static_cast<char>('a' + i % 26);
        block += line;
    }
    for (long left = count; left > 0;) {
        const std::size_t lines = std::min<std::size_t>(perBlock, static_cast<std::size_t>(left));
        const char* p = block.data();
        std::size_t n = lines * width;
        while (n > 0) {
            const ssize_t w = ::write(STDOUT_FILENO, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 1;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        left -= static_cast<long>(lines);
    }
    return 0;
}
