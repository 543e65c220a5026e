#include "app/endpoints.h"

#ifndef VELLUMO_UPDATE_PUBKEY_HEX
#define VELLUMO_UPDATE_PUBKEY_HEX ""
#endif

namespace vellumo {

const Endpoints& endpoints() {
    static const Endpoints e{
#ifdef _WIN32
        "https://mirrors.huaweicloud.com",
#else
        "https://mirrors.huaweicloud.com/python-build-standalone",
#endif
        "https://mirrors.huaweicloud.com/repository/pypi/simple",
        "https://dweb.link/ipns/vellumo-client.updates",
#ifdef _WIN32
        "67b5635e80ea51072b87941312d00ec8927c4db9ba18938f7ad2d27b328b95fb",
#else
        "e9cf6f7da499a4400ba30ae1da8f7ef25ce97827bd8c1084717aa05438035186",
#endif
        // The release signing key is given by the release build; without one every update
        // installer is refused.
        VELLUMO_UPDATE_PUBKEY_HEX,
        "",
        "",
    };
    return e;
}

}  // namespace vellumo
