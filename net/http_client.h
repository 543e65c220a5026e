#pragma once
// A small HTTP client over libcurl: one request, one response, with the limits the client needs
// (whole exchange, connection set-up, TLS handshake, response head), proxy control, redirects,
// cancellation and streaming of the body into a sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vellumo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientConfig {
    // Zero means "no limit of our own" for every duration below.
    std::chrono::milliseconds total{0};            // connection, request, head and the whole body
    std::chrono::milliseconds connect{0};          // TCP connection set-up
    std::chrono::milliseconds tlsHandshake{0};     // TLS handshake after the TCP connection
    std::chrono::milliseconds responseHeaders{0};  // from the request being sent to the status line
    std::chrono::seconds tcpKeepAlive{0};          // keep-alive probe period; zero: off
    std::chrono::seconds idleConnection{0};        // how long an idle connection may be reused
    // Direct: never a proxy, whatever the environment says. FromEnvironment: HTTP_PROXY,
    // HTTPS_PROXY and NO_PROXY (either case), but never for loopback addresses.
    enum class Proxy { Direct, FromEnvironment } proxy = Proxy::FromEnvironment;
    bool http1Only = false;  // otherwise HTTP/2 may be negotiated over TLS
    // Redirects are followed up to this many; one from https to http is always refused.
    long maxRedirects = 10;
    // A body kept in HttpResponse::body may hold at most this many bytes (0: no limit); a longer one,
    // or one declared longer, ends the exchange with an error. Bodies streamed to a sink are the
    // sink's to bound.
    std::size_t maxBodyBytes = 0;
    // Certificate authorities to trust instead of the system's (a PEM file); empty: the system's.
    std::string caFile{};
    // Less than one byte a second for this long ends the exchange: a source that stalls mid-body
    // is left long before the whole-exchange limit. Zero: off.
    std::chrono::seconds stall{0};
};

// One part of a multipart/form-data body (built by libcurl with its own boundary).
struct MultipartPart {
    std::string name{};
    std::string data{};        // the content, unless filePath is set
    std::string filePath{};   // content read from this file when set
    std::string fileName{};   // the part's file name; empty: a plain field
    std::string contentType{};// empty: libcurl's default for the part
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    std::optional<std::string> body{};   // sent as is; set a Content-Type header with it
    std::vector<MultipartPart> parts{};  // non-empty: a multipart/form-data body
};

struct HttpResponse {
    long statusCode = 0;
    std::string reason;   // the reason phrase exactly as the server sent it (HTTP/2 has none)
    HttpHeaders headers;  // of the final response, in order of arrival
    std::int64_t contentLength = -1;  // the declared length; -1 when none was declared
    std::string effectiveUrl;         // after redirects
    std::string body;                 // empty when the body went to a sink

    // "404 Not Found": the code and the reason as sent; the code alone when there is no reason.
    std::string status() const;
    bool ok() const { return statusCode >= 200 && statusCode <= 299; }
    // The first header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// Receives the body block by block. An error stops the exchange; send() then returns it.
using BodySink = std::function<MaybeError(std::string_view block)>;

struct SendOptions {
    std::stop_token stop;                           // a stop request ends the exchange at once
    std::optional<SteadyClock::time_point> deadline;  // an overall deadline of the caller's own
    // Called once, when the final response's head is known and before any of its body arrives.
    // Returning a sink streams the body there; returning an error ends the exchange with it (use
    // this to refuse a status without reading the body). Unset: the body is kept in body.
    std::function<Result<BodySink>(const HttpResponse& head)> onHead;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config) : config_(config) {}

    const HttpClientConfig& config() const { return config_; }

    // Transport failures, time limits, cancellation and the sink's or onHead's error come back as
    // the error; any HTTP status is a response. Thread-safe: every call has its own connection.
    Result<HttpResponse> send(const HttpRequest& request, const SendOptions& options = {}) const;

private:
    HttpClientConfig config_;
};

// The proxy address for `url` from the environment, empty for a direct connection. Loopback
// hosts (localhost, 127.0.0.0/8, ::1) never go through a proxy.
std::string proxyFromEnvironment(std::string_view url);

}  // namespace vellumo
