#include "app/endpoints.h"

// Set by the build (the cache variable of the same name); empty in an unsigned development build.
#ifndef VELLUMO_UPDATE_PUBKEY_HEX
#error "VELLUMO_UPDATE_PUBKEY_HEX comes from the build"
#endif

namespace vellumo {

const Endpoints& endpoints() {
    static const Endpoints e{
#ifdef _WIN32
        {"https://mirrors.huaweicloud.com", "https://www.python.org/ftp"},
#else
        // Mirrors of the standalone builds' releases first, then the builds' own release address.
        {"https://registry.npmmirror.com/-/binary/python-build-standalone",
         "https://mirrors.huaweicloud.com/python-build-standalone",
         "https://github.com/astral-sh/python-build-standalone/releases/download"},
#endif
        "https://mirrors.huaweicloud.com/repository/pypi/simple",
        "https://dweb.link/ipns/vellumo-client.updates",
#ifdef _WIN32
        "67b5635e80ea51072b87941312d00ec8927c4db9ba18938f7ad2d27b328b95fb",
#else
        "e9cf6f7da499a4400ba30ae1da8f7ef25ce97827bd8c1084717aa05438035186",
#endif
        VELLUMO_UPDATE_PUBKEY_HEX,
        "",
        "",
        // The mirror the toolkit itself downloads from, then the hub.
        {"https://hf-mirror.com", "https://huggingface.co"},
    };
    return e;
}

}  // namespace vellumo
