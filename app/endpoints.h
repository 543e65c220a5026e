#pragma once
// The outside addresses and pins the client relies on. The product links endpoints_production.cpp
// (constants of the build, no run-time configuration); vellumo-testhost and the test suites link
// endpoints_testhost.cpp, which takes them from the environment so tests can use loopback servers.

#include <string>

#include "pyruntime/python_runtime.h"

namespace vellumo {

struct Endpoints {
    std::string pythonMirror;       // installer mirror base address, no trailing slash
    std::string packageIndex;       // PyPI mirror simple index (ends in "/simple")
    std::string updateBaseURL;      // update site base address, no trailing slash
    std::string pythonSha256;       // lower-case hex SHA-256 of this platform's Python installer
    std::string updatePublicKeyHex; // Ed25519 public key (64 hex digits) of the update installer
    std::string pythonExe;          // an interpreter used instead of the private one (test host only)
    std::string pythonVersion;      // the release line that interpreter must report, e.g. "3.11"
};

const Endpoints& endpoints();

// What the private Python is fetched from, for PythonRuntime.
inline RuntimeSources runtimeSources() {
    const Endpoints& e = endpoints();
    RuntimeSources sources{e.pythonMirror, e.packageIndex, e.pythonSha256, e.pythonExe};
    if (!e.pythonVersion.empty()) sources.acceptedVersion = e.pythonVersion;
    return sources;
}

}  // namespace vellumo
