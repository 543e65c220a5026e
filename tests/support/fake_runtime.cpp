/*
 * Lays out a shell wrapper that stands where a Python interpreter would be and hands its arguments
 * to a script. Tests steer and observe the fake through two files beside the wrapper: a JSON state
 * they write and a log of calls they read back. The archive builder packs the same wrapper, so an
 * unpacked copy uses its own folder in the same way.
 */
#include "support/fake_runtime.h"

#include <cstdlib>
#include <fstream>

#include "support/test_env.h"

namespace vellumo::testing {

namespace fs = std::filesystem;

fs::path fakesDir() { return fs::path(VELLUMO_SOURCE_DIR) / "tests" / "fakes"; }

std::string fakePythonWrapper() {
    // The home is taken from $0 at run time, so the wrapper still works after being unpacked
    // elsewhere. With exec the shell is replaced, so signals and the exit status reach the caller
    // directly.
    return "#!/bin/sh\n"
           "VELLUMO_FAKE_PYTHON_HOME=\"$(dirname \"$0\")\" exec python3 -S \"" +
           (fakesDir() / "fake_python.py").string() + "\" \"$@\"\n";
}

FakePython::FakePython(fs::path installDir) : installDir_(std::move(installDir)) {}

fs::path FakePython::interpreter() const { return installDir_ / "bin" / "python3"; }
fs::path FakePython::home() const { return installDir_ / "bin"; }

void FakePython::install(const Json& state) const {
    fs::create_directories(home());
    std::ofstream(interpreter(), std::ios::binary) << fakePythonWrapper();
    // A stream creates the file without execute bits, so they are added afterwards.
    fs::permissions(interpreter(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    setState(state);
}

Json FakePython::state() const {
    std::ifstream in(home() / "fake_state.json");
    if (!in) return Json::object();
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    return Json::parse(in, nullptr, false);
}

void FakePython::setState(const Json& state) const {
    fs::create_directories(home());
    std::ofstream(home() / "fake_state.json", std::ios::binary) << state.dump(1);
}

// A null in the patch removes its key: {"a":1,"b":2} patched with {"a":null,"b":3} leaves {"b":3}.
void FakePython::patchState(const Json& patch) const {
    Json s = state();
    s.merge_patch(patch);
    setState(s);
}

std::vector<std::vector<std::string>> FakePython::calls() const {
    std::vector<std::vector<std::string>> out;
    for (const Json& j : callRecords()) out.push_back(j.at("argv").get<std::vector<std::string>>());
    return out;
}

std::vector<Json> FakePython::callRecords() const {
    std::vector<Json> out;
    std::ifstream in(home() / "fake_calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        Json j = Json::parse(line, nullptr, false);
        // Lines that do not parse are skipped, so they are absent from calls() too.
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

void FakePython::clearCalls() const {
    std::error_code ignored;
    fs::remove(home() / "fake_calls.jsonl", ignored);
}

std::string buildFakePythonArchive(const fs::path& workDir) {
    const fs::path tree = workDir / "archive-tree";
    fs::create_directories(tree / "python" / "bin");
    const fs::path wrapper = tree / "python" / "bin" / "python3";
    std::ofstream(wrapper, std::ios::binary) << fakePythonWrapper();
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    const fs::path archive = workDir / "fake-python.tar.gz";
    // gzip -n leaves out the name and time stamp, so the bytes only depend on the content.
    const std::string cmd = "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C '" + tree.string() +
                            "' -cf - python | gzip -n > '" + archive.string() + "'";
    // An empty result signals failure, which the mirror's SetUp asserts against.
    if (std::system(cmd.c_str()) != 0) return {};
    return readFile(archive);
}

}  // namespace vellumo::testing
