// The Windows command line is split again by the child's C runtime: every argument vector must
// survive that split unchanged, and the program name must end where the runtime ends it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "oshelpers/windows_command_line.h"

namespace {

// The Universal C Runtime's start-up splitting (parse_command_line): the program name ends at the
// first space or tab outside quotes, with every quote dropped and backslashes literal; then the
// arguments, where 2n backslashes before a quote give n and open or close quoting, 2n+1 give n
// and a literal quote, and a doubled quote inside quoting is one literal quote.
std::vector<std::string> splitLikeUcrt(std::string_view line) {
    std::vector<std::string> out;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };

    std::string program;
    bool inQuotes = false;
    while (p < line.size()) {
        const char c = line[p];
        if (c == '"') {
            inQuotes = !inQuotes;
            ++p;
            continue;
        }
        if (!inQuotes && (c == ' ' || c == '\t')) break;
        program += c;
        ++p;
    }
    out.push_back(program);

    inQuotes = false;
    for (;;) {
        while (at(p) == ' ' || at(p) == '\t') ++p;
        if (p >= line.size()) break;
        std::string arg;
        for (;;) {
            bool copy = true;
            std::size_t backslashes = 0;
            while (at(p) == '\\') ++p, ++backslashes;
            if (at(p) == '"') {
                if (backslashes % 2 == 0) {
                    if (inQuotes && at(p + 1) == '"') {
                        ++p;
                    } else {
                        copy = false;
                        inQuotes = !inQuotes;
                    }
                }
                backslashes /= 2;
            }
            arg.append(backslashes, '\\');
            if (p >= line.size() || (!inQuotes && (at(p) == ' ' || at(p) == '\t'))) break;
            if (copy) arg += at(p);
            ++p;
        }
        out.push_back(arg);
    }
    return out;
}

std::string withoutNul(std::string s) {
    std::erase(s, '\0');  // a command line is a C string
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // File names hold no quote.
    std::string program = withoutNul(in.ConsumeRandomLengthString(64));
    std::erase(program, '"');
    std::vector<std::string> args;
    while (in.remaining_bytes() > 0 && args.size() < 16) args.push_back(withoutNul(in.ConsumeRandomLengthString(64)));

    const std::string line = vellumo::windowsCommandLine(program, args);
    const std::vector<std::string> split = splitLikeUcrt(line);
    const std::string_view input = vellumo::fuzz::asView(data, size);
    FUZZ_CHECK(split.size() == args.size() + 1, input, line);
    FUZZ_CHECK(std::equal(args.begin(), args.end(), split.begin() + 1), input, line);
    // A program name ending in a backslash names a folder; only there may the runtime's copy differ.
    if (program.empty() || program.back() != '\\') FUZZ_CHECK(split[0] == program, input, line);
    return 0;
}
