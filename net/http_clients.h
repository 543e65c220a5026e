#pragma once
// The client's process-wide HTTP client settings. Every call builds its own connection from these,
// so sharing them between threads needs no lock.

#include <chrono>
#include <cstddef>

#include "net/http_client.h"

namespace vellumo {

// The longest recognition answer kept; it is passed on whole to the pages.
inline constexpr std::size_t kMaxRecognitionAnswerBytes = 16 << 20;

// Recognition requests to the local Pix2Text service.
inline const HttpClientConfig kRecognitionClient{
    .total = std::chrono::seconds(300),
    .proxy = HttpClientConfig::Proxy::FromEnvironment,
    .maxBodyBytes = kMaxRecognitionAnswerBytes,
};

// The Pix2Text service's readiness probe: its answer is one short JSON object.
inline const HttpClientConfig kReadinessProbeClient{
    .total = std::chrono::milliseconds(800),
    .proxy = HttpClientConfig::Proxy::FromEnvironment,
    .maxBodyBytes = 64 << 10,
};

// The Python installer download: a transport of its own, always direct, HTTP/1.1.
inline const HttpClientConfig kDownloadClient{
    .total = std::chrono::seconds(300),
    .connect = std::chrono::seconds(10),
    .tlsHandshake = std::chrono::seconds(10),
    .responseHeaders = std::chrono::seconds(20),
    .tcpKeepAlive = std::chrono::seconds(30),
    .idleConnection = std::chrono::seconds(30),
    .proxy = HttpClientConfig::Proxy::Direct,
    .http1Only = true,
    .stall = std::chrono::seconds(30),
};

// The update site's version file.
inline const HttpClientConfig kUpdateCheckClient{
    .total = std::chrono::seconds(30),
    .proxy = HttpClientConfig::Proxy::FromEnvironment,
};

// The desktop browser identification the installer mirror is asked with.
inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

}  // namespace vellumo
