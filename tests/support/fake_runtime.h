#pragma once
// The fake interpreter (tests/fakes/fake_python.py) laid out where the private Python lives, and a
// standalone-style archive that unpacks into it. The fake's behaviour is its state file; every
// call it answers is recorded (see the top of fake_python.py for the keys).

#include <filesystem>
#include <string>
#include <vector>

#include "app/records.h"

namespace vellumo::testing {

std::filesystem::path fakesDir();

class FakePython {
public:
    // `installDir`: the installation folder (the fake goes to bin/python3 below it).
    explicit FakePython(std::filesystem::path installDir);

    // Writes the wrapper and the state; the folders are created.
    void install(const Json& state = Json::object()) const;

    std::filesystem::path interpreter() const;
    std::filesystem::path home() const;  // the folder with the state and the calls log

    Json state() const;
    void setState(const Json& state) const;
    // RFC 7386 merge of `patch` into the state.
    void patchState(const Json& patch) const;

    // Every call's arguments (without the interpreter), oldest first.
    std::vector<std::vector<std::string>> calls() const;
    // Every call as recorded: {"argv", "cwd", "python_env"}, oldest first.
    std::vector<Json> callRecords() const;
    void clearCalls() const;

private:
    std::filesystem::path installDir_;
};

// The text of the wrapper script that runs the fake with its folder as home.
std::string fakePythonWrapper();

// Writes a .tar.gz holding python/bin/python3 (the wrapper) and returns its bytes. Built with fixed
// times and owners so that the same build gives the same bytes.
std::string buildFakePythonArchive(const std::filesystem::path& workDir);

}  // namespace vellumo::testing
