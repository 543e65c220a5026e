#pragma once
// The outside addresses and pins the client relies on. The product links endpoints_production.cpp
// (constants of the build, no run-time configuration); vellumo-testhost and the test suites link
// endpoints_testhost.cpp, which takes them from the environment so tests can use loopback servers.

#include <string>
#include <vector>

#include "pyruntime/python_runtime.h"

namespace vellumo {

struct Endpoints {
    // Where the Python installer is fetched from, tried in order, each a base address without a
    // trailing slash. The SHA-256 pin, not the source, is what makes any of them safe.
    std::vector<std::string> pythonMirrors;
    std::string packageIndex;       // PyPI mirror simple index (ends in "/simple")
    std::string updateBaseURL;      // update site base address, no trailing slash
    std::string pythonSha256;       // lower-case hex SHA-256 of this platform's Python installer
    std::string updatePublicKeyHex; // Ed25519 public key (64 hex digits) of release manifests
    std::string pythonExe;          // an interpreter used instead of the private one (test host only)
    std::string pythonVersion;      // the release line that interpreter must report, e.g. "3.11"
    // Where the service's models come from, tried in order (the toolkit's own mirror, then the hub);
    // empty leaves the models to the service.
    std::vector<std::string> modelSources;
};

const Endpoints& endpoints();

// What the private Python is fetched from, for PythonRuntime.
inline RuntimeSources runtimeSources() {
    const Endpoints& e = endpoints();
    RuntimeSources sources;
    sources.pythonMirrors = e.pythonMirrors;
    sources.packageIndex = e.packageIndex;
    sources.pythonSha256 = e.pythonSha256;
    sources.pythonExe = e.pythonExe;
    if (!e.pythonVersion.empty()) sources.acceptedVersion = e.pythonVersion;
    sources.modelSources = e.modelSources;
    return sources;
}

}  // namespace vellumo
