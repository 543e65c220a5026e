/*
 * Runs one HTTP exchange per send call on fresh libcurl handles and blocks until it ends. send
 * sets the options and drives libcurl in a loop; the callbacks run inside libcurl's calls on the
 * same thread and share one Exchange, so it needs no lock. The head is collected line by line and
 * delivered once, before the first body byte; the body then goes to the caller's sink or into the
 * response. A callback cannot pass an Error through libcurl, so it stores it in callbackError and
 * aborts, and send returns that one.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
// One name for both systems' close call, so onCloseSocket needs no #ifdef of its own.
#define closeSocket closesocket
#else
#include <sys/socket.h>
#include <unistd.h>
#define closeSocket close
#endif
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "base/file_text.h"
#include "base/strings.h"

namespace vellumo {

namespace {

// Sends may start on several threads at once; the once_flag makes the first one initialize libcurl
// while the others wait for it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let send return early at many points and still free what it has built so far.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// Frees the whole list from its first node, so a unique_ptr must hold the head and nothing else
// may own a later node.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete or
// free.
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// Whole seconds read as seconds, the rest as milliseconds: 30000 ms gives "30s", 1500 ms gives
// "1500ms".
std::string limitText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// The first variable that is set and not empty wins; an empty HTTPS_PROXY therefore falls through
// to https_proxy. None set gives an empty string.
std::string envFirst(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v && *v) return v;
    }
    return {};
}

// Decides which hosts skip the proxy. It works on the text alone and resolves no name, so a name
// that merely points at this machine does not count.
bool isLoopbackHost(std::string host) {
    host = asciiLower(host);
    // An IPv6 host comes out of a URL in brackets: "[::1]" becomes "::1" for the comparison below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
    // 127.0.0.0/8 in dotted form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

// Everything one exchange needs while libcurl runs it; the callbacks reach it through userdata.
struct Exchange {
    // Borrowed from the caller of send, which blocks until the exchange is over.
    const SendOptions* options = nullptr;
    CURL* easy = nullptr;
    bool follows = false;     // redirects are followed
    std::size_t maxBody = 0;  // for a kept body
    // Both error makers are set by send, since the text needs the request's method and URL, which
    // the exchange does not hold.
    std::function<Error()> bodyTooLarge;
    std::function<Error(std::string_view location)> downgrade;  // an https page sending us to http

    HttpResponse head;          // the response being received (reset by every status line)
    bool statusLineSeen = false;  // on the current hop
    bool headDelivered = false;
    BodySink sink;              // set by onHead
    std::optional<Error> callbackError;  // from onHead or the sink; ends the exchange

    // Phase timing of the current hop. A redirect starts a new hop.
    SteadyClock::time_point hopStart;
    // The moment the loop in send first saw a connected socket, not the exact moment of the
    // connect. It ends the connect limit and starts the TLS one.
    std::optional<SteadyClock::time_point> tcpConnectedAt;
    std::optional<SteadyClock::time_point> requestSentAt;  // the connection is ready, request goes out
    std::vector<curl_socket_t> sockets;  // opened for this exchange, to see when TCP is up

    // A redirect from an https page to an http one: the rest would travel in the clear and could be
    // changed on the way.
    std::optional<Error> refusedRedirect() const {
        // Works on the head just received, so it must run at the blank line that ends it, when
        // Location is known and libcurl has not yet moved on to the next URL.
        if (!head.statusCode || !easy) return std::nullopt;
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        if (!current || asciiLower(std::string_view(current).substr(0, 8)) != "https://") return std::nullopt;
        std::string location;
        for (auto& [k, v] : head.headers)
            if (equalsIgnoringCase(k, "Location")) location = v;
        // Resolved against the current page: a relative location keeps its scheme.
        std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
        // The flag lets schemes libcurl does not know be parsed too, so they reach the test below.
        // From an https page, "/next" stays https and passes, while a target with any other
        // scheme, not just http, is refused.
        if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
            curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return std::nullopt;  // libcurl refuses it itself
        char* raw = nullptr;
        if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
        std::unique_ptr<char, CurlStringDeleter> scheme(raw);
        if (asciiLower(scheme.get()) == "https") return std::nullopt;
        return downgrade(location);
    }

    // getpeername fails while a non-blocking connect is still under way and succeeds once TCP is
    // up. That tells a slow connect from a slow TLS handshake, which libcurl's single connect
    // limit does not separate.
    bool anySocketConnected() const {
        for (curl_socket_t fd : sockets) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
        }
        return false;
    }

    // Completes the head and decides where the body goes. onBody calls it for each block and send
    // once more at the end, so the flag makes the later calls do nothing. A refusal is left in
    // callbackError, which both callers check right after.
    void deliverHead() {
        if (headDelivered) return;
        headDelivered = true;
        // Stays -1 when the server declared no length.
        curl_off_t len = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        head.contentLength = len;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // libcurl's code replaces the one parsed from the status line, unless libcurl has none to
        // give.
        if (code != 0) head.statusCode = code;
        char* eff = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
        if (eff) head.effectiveUrl = eff;
        // A declared length over the bound is refused before a byte is kept; an undeclared or
        // understated one is caught block by block in onBody. With onHead set, the caller decides
        // about the size. A maxBody of 0 means no bound.
        if (!options->onHead && maxBody > 0 && head.contentLength > 0 &&
            static_cast<std::uint64_t>(head.contentLength) > maxBody) {
            callbackError = bodyTooLarge();
            return;
        }
        if (options->onHead) {
            auto target = options->onHead(head);
            if (!target.ok()) {
                callbackError = target.error();
                return;
            }
            sink = std::move(target).value();
        }
    }
};

// Feeds a file part to libcurl. A short read at the end of the file is normal: gcount gives what
// was read, and the 0 that follows tells libcurl the data is over. Only a real I/O error aborts
// the upload.
size_t readPartFile(char* buffer, size_t size, size_t count, void* arg) {
    auto* in = static_cast<std::ifstream*>(arg);
    in->read(buffer, static_cast<std::streamsize>(size * count));
    if (in->bad()) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(in->gcount());
}

// libcurl rewinds through this when it has to send the part again, for example after a redirect
// that keeps the body.
int seekPartFile(void* arg, curl_off_t offset, int origin) {
    auto* in = static_cast<std::ifstream*>(arg);
    // Reading up to the end leaves the stream in a failed state, and seekg would refuse to move
    // until that is cleared.
    in->clear();
    in->seekg(offset, origin == SEEK_CUR ? std::ios::cur : origin == SEEK_END ? std::ios::end : std::ios::beg);
    return in->fail() ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but n ends the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
    auto* ex = static_cast<Exchange*>(userdata);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response on this connection (an interim 1xx, a redirect or the final one).
        ex->head.headers.clear();
        ex->head.reason.clear();
        ex->statusLineSeen = true;
        // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first space, then code 404 and
        // reason "Not Found". An HTTP/2 line has no reason, which stays empty.
        std::string_view rest = trimSpace(line);
        auto sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            rest.remove_prefix(sp + 1);
            auto sp2 = rest.find(' ');
            std::string_view code = sp2 == std::string_view::npos ? rest : rest.substr(0, sp2);
            long v = 0;
            for (char c : code) {
                if (!std::isdigit(static_cast<unsigned char>(c))) break;
                v = v * 10 + (c - '0');
            }
            ex->head.statusCode = v;
            if (sp2 != std::string_view::npos) ex->head.reason = std::string(trimSpace(rest.substr(sp2 + 1)));
        }
        return n;
    }
    std::string_view t = trimSpace(line);
    // The blank line closes the head. An interim or redirect head ends here as well, so this alone
    // does not mean that the final answer has come.
    if (t.empty()) {
        // End of one response head. A followed redirect means another request, another hop.
        long code = ex->head.statusCode;
        bool hasLocation = false;
        for (auto& [k, v] : ex->head.headers) hasLocation |= equalsIgnoringCase(k, "Location");
        if (code >= 300 && code <= 399 && hasLocation) {
            // When redirects are not followed, the answer itself goes back to the caller and there
            // is nothing to refuse.
            if (auto refused = ex->follows ? ex->refusedRedirect() : std::nullopt) {
                ex->callbackError = std::move(refused);
                return 0;  // ends the exchange before the redirect is followed
            }
            // The next request may need a new connection, so its connect, TLS and header limits
            // start afresh; onPrereq sets requestSentAt again. The total limit keeps running from
            // the first request.
            ex->hopStart = SteadyClock::now();
            ex->tcpConnectedAt.reset();
            ex->requestSentAt.reset();
        }
        return n;
    }
    auto colon = t.find(':');
    if (colon != std::string_view::npos) {
        ex->head.headers.emplace_back(std::string(trimSpace(t.substr(0, colon))), std::string(trimSpace(t.substr(colon + 1))));
    }
    return n;
}

// libcurl does not pass on the body of a redirect it follows, so the first block here belongs to
// the final answer and can trigger deliverHead.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* ex = static_cast<Exchange*>(userdata);
    const size_t n = size * count;
    ex->deliverHead();
    if (ex->callbackError) return CURL_WRITEFUNC_ERROR;
    std::string_view block(data, n);
    if (ex->sink) {
        if (auto err = ex->sink(block)) {
            ex->callbackError = std::move(err);
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        // Checked before appending, so the kept body never grows past the bound. Exactly maxBody
        // bytes still pass.
        if (ex->maxBody > 0 && ex->head.body.size() + block.size() > ex->maxBody) {
            ex->callbackError = ex->bodyTooLarge();
            return CURL_WRITEFUNC_ERROR;
        }
        ex->head.body.append(block);
    }
    return n;
}

// Called when the connection is ready (TCP and TLS done) and the request is about to go out.
int onPrereq(void* userdata, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(userdata);
    ex->requestSentAt = SteadyClock::now();
    // Each request waits for its own status line; a leftover true from the previous hop would
    // switch off the header limit for this one.
    ex->statusLineSeen = false;
    return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* userdata, curlsocktype, curl_sockaddr* addr) {
    auto* ex = static_cast<Exchange*>(userdata);
    // Close-on-exec keeps the socket from being inherited by a child process, which would hold the
    // connection open after it is closed here.
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd != CURL_SOCKET_BAD) ex->sockets.push_back(fd);
    return fd;
}

int onCloseSocket(void* userdata, curl_socket_t fd) {
    auto* ex = static_cast<Exchange*>(userdata);
    // Removed before the close: the system may give the same number to another socket at once, and
    // anySocketConnected must not ask about that one.
    std::erase(ex->sockets, fd);
    return ::closeSocket(fd);
}

}  // namespace

// Gives "404 Not Found", or just "404" when the server sent no reason.
std::string HttpResponse::status() const {
    if (reason.empty()) return fmt::format("{}", statusCode);
    return fmt::format("{} {}", statusCode, reason);
}

// With a repeated header the first one received wins; the others are found only in headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

// Answers an empty string, meaning a direct connection, for a loopback host, for a URL that cannot
// be parsed and when no variable is set. The URL's scheme picks the pair of variables.
std::string proxyFromEnvironment(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return {};
    std::unique_ptr<char, CurlStringDeleter> host(raw);
    if (isLoopbackHost(host.get())) return {};
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
    std::unique_ptr<char, CurlStringDeleter> scheme(raw);
    if (asciiLower(scheme.get()) == "https") return envFirst({"HTTPS_PROXY", "https_proxy"});
    return envFirst({"HTTP_PROXY", "http_proxy"});
}

// Any final HTTP status counts as a success here, 404 included; only an exchange that broke, ran
// out of time, was canceled or was refused gives an Error.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, const SendOptions& options) const {
    globalInit();
    // These texts are used by the loop's own checks and again after libcurl's timeout, so a limit
    // reads the same whichever clock fires first.
    const auto connectTimeoutText = [&] { return fmt::format("connection not set up within {}", limitText(config_.connect)); };
    const auto tlsTimeoutText = [&] { return fmt::format("TLS handshake timeout ({})", limitText(config_.tlsHandshake)); };
    const auto totalTimeoutText = [&] {
        return fmt::format("time limit of {} for the whole exchange exceeded", limitText(config_.total));
    };
    const auto describe = [&](std::string_view why) {
        return Error(fmt::format("{} \"{}\": {}", request.method, request.url, why));
    };

    // Declared first so that they outlive the handles that point at them (libcurl may close a
    // cached connection, calling back into the exchange, as late as the multi handle's cleanup).
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    std::vector<std::unique_ptr<std::ifstream>> partFiles;  // outlive the mime that reads them
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return describe("cannot create an HTTP handle");
    CURL* h = easy.get();

    ex.options = &options;
    ex.easy = h;
    ex.maxBody = config_.maxBodyBytes;
    ex.follows = config_.maxRedirects > 0;
    ex.bodyTooLarge = [&] {
        return describe(fmt::format("response body larger than {} bytes", config_.maxBodyBytes));
    };
    ex.downgrade = [&](std::string_view location) {
        return describe(fmt::format("redirect from https to \"{}\" refused: it is not https", location));
    };

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Without it libcurl may use signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Large blocks: a download of tens of megabytes is the common large body here.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https exchange stays https (checked above with a clear error; this is libcurl's own guard).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     asciiLower(std::string_view(request.url).substr(0, 8)) == "https://" ? "https" : "http,https");
    // With no redirects allowed, a 3xx comes back as the answer; with some allowed, one too many
    // ends in an error.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, config_.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, config_.maxRedirects);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &ex);

    if (!config_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.caFile.c_str());
    // A limit of 0 is left unset and means no limit, here and for the other time limits.
    if (config_.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.total.count()));
    // libcurl's connect limit covers TCP and TLS together; each part alone is watched below.
    if (config_.connect.count() > 0 || config_.tlsHandshake.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>((config_.connect + config_.tlsHandshake).count()));
    if (config_.tcpKeepAlive.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config_.tcpKeepAlive.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(config_.tcpKeepAlive.count()));
    }
    // Fewer than 1 byte per second over this time ends the transfer. The loop below has no check
    // of its own for it, so the error carries libcurl's words.
    if (config_.stall.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall.count()));
    }
    if (config_.idleConnection.count() > 0)
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idleConnection.count()));
    // HTTP/2 is offered only over TLS, where the handshake negotiates it; plain http stays at
    // HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     config_.http1Only ? static_cast<long>(CURL_HTTP_VERSION_1_1) : static_cast<long>(CURL_HTTP_VERSION_2TLS));

    std::string proxy;
    std::string noProxy;
    if (config_.proxy == HttpClientConfig::Proxy::FromEnvironment) {
        proxy = proxyFromEnvironment(request.url);
        noProxy = envFirst({"NO_PROXY", "no_proxy"});
    }
    // An empty proxy string switches off libcurl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

    bool hasExpect = false;
    for (auto& [k, v] : request.headers) {
        hasExpect |= equalsIgnoringCase(k, "Expect");
        // libcurl takes "Name:" as an order to drop the header; "Name;" is its way to send one
        // with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) return describe("cannot build the request headers");
        // Append returns the head of the list, from the second header on the same pointer as
        // before. Without the release, reset would free the list it is about to keep. On failure
        // the old list is still owned and gets freed.
        headerList.release();
        headerList.reset(next);
    }
    // Bodies go out at once rather than after a "100 Continue" round trip.
    if (!hasExpect && (request.body || !request.parts.empty())) {
        // A name with no value removes the header libcurl would add by itself. An Expect set by
        // the caller is left alone.
        curl_slist* next = curl_slist_append(headerList.get(), "Expect:");
        if (!next) return describe("cannot build the request headers");
        headerList.release();
        headerList.reset(next);
    }
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    // Parts come before a plain body: a request with both sends the parts and leaves the body out.
    if (!request.parts.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& p : request.parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            CURLcode rc;
            if (!p.filePath.empty()) {
                // Streamed from a file opened here (UTF-8 paths on every system), never read whole.
                auto size = readableFileSize(p.filePath);
                // The size must be known before sending, because it goes into the part and so into
                // the request's declared length.
                if (!size) return describe(fmt::format("cannot add the part \"{}\": {}", p.name, size.error().text()));
                auto in = std::make_unique<std::ifstream>(fsPath(p.filePath), std::ios::binary);
                if (!*in) return describe(fmt::format("cannot add the part \"{}\": open {}", p.name, p.filePath));
                rc = curl_mime_data_cb(part, static_cast<curl_off_t>(size.value()), readPartFile, seekPartFile,
                                       nullptr, in.get());
                // Moving the pointer leaves the stream at its address, so the one given to libcurl
                // just above stays valid, also when the vector grows.
                partFiles.push_back(std::move(in));
            } else {
                rc = curl_mime_data(part, p.data.data(), p.data.size());
            }
            if (rc != CURLE_OK) return describe(fmt::format("cannot add the part \"{}\": {}", p.name, curl_easy_strerror(rc)));
            // A file part is named after its file unless a name is given.
            if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
            else if (!p.filePath.empty()) curl_mime_filename(part, baseName(p.filePath).c_str());
            if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // A MIME or plain body makes libcurl send POST; other methods such as PUT only replace the
        // word in the request line.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // libcurl does not copy these bytes. The request has to stay unchanged until send returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        // Naming HEAD through CUSTOMREQUEST would leave libcurl waiting for a body that never
        // comes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const auto start = SteadyClock::now();
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return describe("cannot start the request");
    // Detaches the easy handle on every way out of the loop, before either handle is cleaned up.
    // The stop callback is declared after this and so goes first; its destructor waits for a
    // running call, so no wakeup can hit a multi handle already gone.
    struct Remove {
        CURLM* m;
        CURL* e;
        ~Remove() { curl_multi_remove_handle(m, e); }
    } remove{multi.get(), h};

    ex.hopStart = start;
    // A stop request must not wait for the next timer: it wakes the poll at once.
    std::stop_callback wake(options.stop, [m = multi.get()] { curl_multi_wakeup(m); });

    std::optional<Error> limitError;
    // The longest sleep between two looks at the clock and the sockets; a nearer limit shortens
    // it.
    const auto poll = std::chrono::milliseconds(200);
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) return describe(curl_multi_strerror(mc));
        // Tested before running, since an aborting callback also ends the transfer and its own
        // error says more than libcurl's.
        if (ex.callbackError) break;
        if (!running) break;

        const auto now = SteadyClock::now();
        if (options.stop.stop_requested()) {
            limitError = describe("canceled");
            break;
        }
        SteadyClock::time_point next = now + poll;
        // Either the limit has passed, and the first one found names the error, or it may bring
        // the next wake-up closer. With 50 ms left the poll waits 50 ms instead of 200.
        auto check = [&](SteadyClock::time_point at, auto&& text) {
            if (now >= at) {
                if (!limitError) limitError = describe(text());
                return;
            }
            next = std::min(next, at);
        };
        if (options.deadline) check(*options.deadline, [] { return std::string("deadline exceeded"); });
        if (config_.total.count() > 0)
            check(start + config_.total, totalTimeoutText);
        // Until the request goes out one of two clocks runs: the connect limit from the start of
        // the hop, then the TLS limit from the moment TCP was seen up.
        if (!ex.requestSentAt) {
            if (!ex.tcpConnectedAt && ex.anySocketConnected()) ex.tcpConnectedAt = now;
            if (!ex.tcpConnectedAt && config_.connect.count() > 0)
                check(ex.hopStart + config_.connect, [&] { return connectTimeoutText(); });
            if (ex.tcpConnectedAt && config_.tlsHandshake.count() > 0)
                check(*ex.tcpConnectedAt + config_.tlsHandshake, [&] { return tlsTimeoutText(); });
        }
        if (ex.requestSentAt && !ex.statusLineSeen && config_.responseHeaders.count() > 0)
            check(*ex.requestSentAt + config_.responseHeaders,
                  [&] { return fmt::format("timeout awaiting response headers ({})", limitText(config_.responseHeaders)); });
        if (limitError) break;

        // The cast cuts 0.4 ms down to 0, and a wait of 0 would spin; at least 1 ms is slept
        // instead.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
    }

    // Passed on as the callback made it. An error from onHead or the sink therefore does not get
    // the method and URL in front.
    if (ex.callbackError) return *ex.callbackError;
    if (limitError) return *limitError;

    CURLcode result = CURLE_OK;
    int left = 0;
    // The outcome of a finished transfer comes only through this queue; curl_multi_perform reports
    // trouble with the multi handle itself.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        // libcurl's own timers can fire a moment before ours: name the limit the same way.
        const bool totalReached = config_.total.count() > 0 &&
                                  SteadyClock::now() - start >= config_.total - std::chrono::milliseconds(50);
        // With a total of 30 s, a timeout after 29.96 s is still put down to the total limit.
        if (totalReached) return describe(totalTimeoutText());
        // Before the request went out, the timeout belongs to TLS if TCP had come up and to the
        // connect otherwise. Later ones, such as a stalled body, fall through to the general text.
        if (!ex.requestSentAt && config_.connect.count() + config_.tlsHandshake.count() > 0)
            return describe(ex.tcpConnectedAt ? tlsTimeoutText() : connectTimeoutText());
    }
    if (result != CURLE_OK) {
        std::string why = curl_easy_strerror(result);
        // The buffer often holds the detail, such as the host that failed; it is added only when
        // it says something else than the general text.
        if (errbuf[0] && why != errbuf) why = fmt::format("{} ({})", why, trimSpace(errbuf));
        return describe(why);
    }
    // A body-less answer never reached the write callback.
    ex.deliverHead();
    // onHead can refuse a body-less answer as well, and its error has to come out here.
    if (ex.callbackError) return *ex.callbackError;
    // Only the head is moved out; the rest of the exchange must stay usable, since cleaning up the
    // handles may still call onCloseSocket.
    return std::move(ex.head);
}

}  // namespace vellumo
