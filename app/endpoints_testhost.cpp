#include <cstdlib>
#include <sstream>

#include "app/endpoints.h"

namespace vellumo {

namespace {
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

// One address, or several separated by white space, tried in that order.
std::vector<std::string> envList(const char* name, const char* fallback) {
    std::istringstream in(env(name, fallback));
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}
}  // namespace

const Endpoints& endpoints() {
    static const Endpoints e{
        envList("VELLUMO_PYTHON_MIRROR", "http://127.0.0.1:9/mirror"),
        env("VELLUMO_PACKAGE_INDEX", "http://127.0.0.1:9/simple"),
        env("VELLUMO_UPDATE_BASE_URL", "http://127.0.0.1:9/update"),
        env("VELLUMO_PYTHON_SHA256", ""),
        env("VELLUMO_UPDATE_PUBKEY", ""),
        env("VELLUMO_PYTHON_EXE", ""),
        env("VELLUMO_PYTHON_VERSION", ""),
        // Off unless a suite names its stand-in sources: suites that bring their own interpreter
        // see the client as it was.
        envList("VELLUMO_MODEL_SOURCES", ""),
    };
    return e;
}

}  // namespace vellumo
