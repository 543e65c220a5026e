/*
 * Runs HttpClient against servers on the loopback interface and checks what the client returns as
 * well as what the server received. A handler lambda plays the server's side, send() gives back a
 * Result, and the test then looks at the response, the error text or server.requests(). An error
 * status is still a response, while an exchange that breaks, is stopped or is refused gives an
 * Error. With SendOptions::onHead the caller sees the head and chooses a sink for the body;
 * without it the body is kept in the response.
 */
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "oshelpers/process.h"
#include "support/fake_runtime.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellumo::testing::LoopbackHttpServer;
using vellumo::testing::ReceivedRequest;
using Conn = LoopbackHttpServer::Connection;
using vellumo::testing::ScopedEnv;

// The Direct setting keeps a proxy configured in the environment out of these tests, and the 10 s
// total ends an exchange that would otherwise hang.
HttpClient plainClient() { return HttpClient(HttpClientConfig{.total = 10s, .proxy = HttpClientConfig::Proxy::Direct}); }

TEST(HttpClient, GetReturnsStatusReasonHeadersAndBody) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) {
        c.respond(200, "Fine Thanks", "hello", {{"X-Thing", "a b"}});
    });
    auto r = plainClient().send({.url = server.url("/x?y=1"), .headers = {{"User-Agent", "agent/1.0"}}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().statusCode, 200);
    EXPECT_EQ(r.value().status(), "200 Fine Thanks");
    EXPECT_EQ(r.value().body, "hello");
    EXPECT_EQ(r.value().contentLength, 5);
    // The server sent "X-Thing", so this lookup also shows that header names match without regard
    // to case.
    EXPECT_EQ(r.value().header("x-thing"), "a b");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/x?y=1");
    EXPECT_EQ(reqs[0].header("User-Agent"), "agent/1.0");
}

TEST(HttpClient, ErrorStatusIsAResponseWithTheReasonAsSent) {
    struct Case {
        int code;
        const char* reason;
        const char* status;
    };
    // "Nope" shows that the reason comes from the status line and not from a table of codes. With
    // an empty reason the status is "503", without a trailing space.
    for (const Case& tc : {Case{404, "Not Found", "404 Not Found"}, Case{500, "Internal Server Error", "500 Internal Server Error"},
                           Case{404, "Nope", "404 Nope"}, Case{503, "", "503"}}) {
        LoopbackHttpServer server([&](const ReceivedRequest&, Conn& c) { c.respond(tc.code, tc.reason, "no"); });
        auto r = plainClient().send({.url = server.url("/")});
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().status(), tc.status);
        // The two ok() calls differ: the one on the Result says that an exchange took place, the
        // one on the response judges its status code.
        EXPECT_FALSE(r.value().ok());
    }
}

TEST(HttpClient, BodyStreamsIntoTheSinkChosenFromTheHead) {
    // 3 << 20 is 3145728 bytes, so the sink has to gather the body from the blocks it is given.
    const std::string big(3 << 20, 'z');
    LoopbackHttpServer server([&](const ReceivedRequest&, Conn& c) { LoopbackHttpServer::serveBytes(c, big); });
    std::string got;
    int heads = 0;
    SendOptions opts;
    opts.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        ++heads;
        EXPECT_EQ(head.statusCode, 200);
        EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(big.size()));
        return BodySink([&](std::string_view block) -> MaybeError {
            got.append(block);
            return std::nullopt;
        });
    };
    auto r = plainClient().send({.url = server.url("/big")}, opts);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(heads, 1);
    // The bytes went to the sink, so the response keeps no second copy.
    EXPECT_TRUE(r.value().body.empty());
    EXPECT_EQ(got.size(), big.size());
}

TEST(HttpClient, RefusalInOnHeadEndsTheExchangeWithThatError) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) { c.respond(404, "Not Found", "missing page"); });
    SendOptions opts;
    // Returning an Error in place of a BodySink refuses the response. Its text must come back as
    // it is, without the GET and URL prefix that a broken transfer gets.
    opts.onHead = [](const HttpResponse& head) -> Result<BodySink> { return Error("HTTP " + head.status()); };
    auto r = plainClient().send({.url = server.url("/")}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "HTTP 404 Not Found");

    // Also when the answer has no body at all.
    LoopbackHttpServer empty([](const ReceivedRequest&, Conn& c) { c.respond(410, "Gone", ""); });
    // With an empty body no block ever arrives, so the refusal must take effect without waiting
    // for body data.
    r = plainClient().send({.url = empty.url("/")}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "HTTP 410 Gone");
}

TEST(HttpClient, SinkErrorStopsTheTransfer) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) {
        LoopbackHttpServer::serveBytes(c, std::string(1 << 20, 'a'));
    });
    SendOptions opts;
    opts.onHead = [](const HttpResponse&) -> Result<BodySink> {
        // The sink fails on the first block it gets, and its own error is what send() must return.
        return BodySink([](std::string_view) -> MaybeError { return Error("disk full"); });
    };
    auto r = plainClient().send({.url = server.url("/")}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "disk full");
}

TEST(HttpClient, BodyWithoutDeclaredLengthEndsWithTheConnection) {
    // The final false makes the server leave out the length. The client then reports contentLength
    // -1 and takes the close of the connection as the end of the body.
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) { c.respond(200, "OK", "until close", {}, false); });
    auto r = plainClient().send({.url = server.url("/")});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().contentLength, -1);
    EXPECT_EQ(r.value().body, "until close");
}

TEST(HttpClient, ConnectionLeftOpenByTheServerIsClosedCleanly) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.sleepFor(5s);  // keep-alive: the client's connection cache holds it
    });
    auto r = plainClient().send({.url = server.url("/")});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "ok");
}

TEST(HttpClient, BodyCutShortIsAnError) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) {
        // 1000 bytes are declared and 400 sent. A close is a valid end only when no length was
        // declared, so this one has to be an error.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
        c.write(std::string(400, 'x'));
    });
    auto r = plainClient().send({.url = server.url("/")});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("GET \"" + server.url("/") + "\": "));
}

TEST(HttpClient, TimeLimits) {
    // Each case: a server behaviour and the limit that must end the exchange.
    struct Case {
        const char* name;
        HttpClientConfig config;
        std::function<void(Conn&)> serve;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"stalled head", {.total = 20s, .responseHeaders = 300ms, .proxy = HttpClientConfig::Proxy::Direct},
         [](Conn& c) { c.sleepFor(10s); }, "timeout awaiting response headers (300ms)"},
        {"slow body past the whole-exchange limit", {.total = 700ms, .responseHeaders = 300ms, .proxy = HttpClientConfig::Proxy::Direct},
         [](Conn& c) {
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
             // At one byte per 100 ms the body would need 10 s, so the 700 ms total cuts it off.
             // The head arrives at once, and the 300 ms limit on it must not be applied to the
             // body. The loop also ends when a write fails, which spares the server the rest once
             // the client has gone.
             for (int i = 0; i < 100 && c.write("x"); ++i) c.sleepFor(100ms);
         },
         "time limit of 700ms for the whole exchange exceeded"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackHttpServer server([&](const ReceivedRequest&, Conn& c) { tc.serve(c); });
        const auto t0 = SteadyClock::now();
        auto r = HttpClient(tc.config).send({.url = server.url("/")});
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), HasSubstr(tc.expected));
        // Both servers would hold the exchange for about 10 s, so ending within 5 s shows that the
        // limit did it and not the server.
        EXPECT_LT(SteadyClock::now() - t0, 5s);
    }
}

TEST(HttpClient, TlsHandshakeThatNeverCompletesHitsTheSetUpLimit) {
    // A listener that accepts TCP but never speaks TLS.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here the kernel completes TCP connections by itself, with no accept() call. The client
    // therefore connects and then waits for a TLS answer that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // The connect limit is the shorter one, yet the error must name the handshake, since the TCP
    // connection itself succeeds.
    HttpClientConfig cfg{.total = 20s, .connect = 200ms, .tlsHandshake = 300ms, .proxy = HttpClientConfig::Proxy::Direct};
    const auto t0 = SteadyClock::now();
    // The listener is closed only after send() returns; closing it earlier would turn the stall
    // into a failed connection.
    auto r = HttpClient(cfg).send({.url = url});
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("TLS handshake timeout (300ms)"));
    EXPECT_LT(SteadyClock::now() - t0, 5s);
}

TEST(HttpClient, StopRequestAndDeadlineEndAStalledExchange) {
    // The handler sleeps longer than the client's 10 s total, so it cannot end either exchange
    // first.
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) { c.sleepFor(20s); });
    {
        std::stop_source stop;
        // The 200 ms delay lets the request get under way before it is cancelled. The thread joins
        // when the block ends, and as it is declared after the stop source, it is joined before
        // that source is destroyed.
        std::jthread canceller([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        SendOptions opts;
        opts.stop = stop.get_token();
        const auto t0 = SteadyClock::now();
        auto r = plainClient().send({.url = server.url("/")}, opts);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), HasSubstr("canceled"));
        EXPECT_LT(SteadyClock::now() - t0, 5s);
    }
    {
        SendOptions opts;
        // The deadline is a point in time and not a duration, so it starts to run here, before
        // send() is called.
        opts.deadline = SteadyClock::now() + 300ms;
        auto r = plainClient().send({.url = server.url("/")}, opts);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), HasSubstr("deadline exceeded"));
    }
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
    LoopbackHttpServer server([](const ReceivedRequest& req, Conn& c) {
        // /hop/N redirects to /hop/N-1; /hop/0 answers.
        int n = std::atoi(req.target.substr(5).c_str());
        if (n == 0) return c.respond(200, "OK", "arrived");
        c.respond(302, "Found", "redirect body", {{"Location", "/hop/" + std::to_string(n - 1)}});
    });
    std::vector<long> headCodes;
    SendOptions opts;
    opts.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        headCodes.push_back(head.statusCode);
        return BodySink([](std::string_view) -> MaybeError { return std::nullopt; });
    };
    // Starting at /hop/10 takes ten redirects to reach /hop/0, which is still allowed. /hop/11
    // needs one more and has to fail.
    auto r = plainClient().send({.url = server.url("/hop/10")}, opts);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().status(), "200 OK");
    EXPECT_EQ(r.value().effectiveUrl, server.url("/hop/0"));
    // onHead runs for the final answer only. The ten 302 heads do not reach it, so a caller never
    // picks a sink for a redirect's body.
    EXPECT_EQ(headCodes, std::vector<long>{200});

    auto tooMany = plainClient().send({.url = server.url("/hop/11")});
    ASSERT_FALSE(tooMany.ok());
    // The first letter is left out so that "Redirect" and "redirect" both match.
    EXPECT_THAT(tooMany.error().text(), HasSubstr("edirect"));
}

TEST(HttpClient, AnHttpsExchangeIsNeverRedirectedToHttp) {
    testing::TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The certificate signs itself, so the client can be given the same file as its caFile. The
    // alternative name has to carry the IP address because the URLs below name the host as
    // 127.0.0.1.
    ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 1 "
                                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null",
                                      key, cert)
                              .c_str()),
              0);
    auto started = ChildProcess::start(
        {"python3", {(testing::fakesDir() / "https_redirect_server.py").string(), cert, key}, "", {}});
    ASSERT_TRUE(started.ok()) << started.error().text();
    ChildProcess& server = *started.value();
    std::string portLine;
    char c = 0;
    // Reads one byte at a time up to the line end, which makes the test wait until the server has
    // named its port. A read of 0 bytes means the output has ended, and the assertion then stops a
    // loop that would never see a newline.
    while (portLine.find('\n') == std::string::npos) {
        auto n = server.readOut(&c, 1);
        ASSERT_TRUE(n.ok() && n.value() == 1) << "the HTTPS server ended before it named its port";
        portLine += c;
    }
    const std::string https = "https://127.0.0.1:" + std::to_string(std::atoi(portLine.c_str()));
    LoopbackHttpServer plain([](const ReceivedRequest&, Conn& c) { c.respond(200, "OK", "in the clear"); });
    const HttpClient client(
        HttpClientConfig{.total = 20s, .proxy = HttpClientConfig::Proxy::Direct, .caFile = cert});

    // Within https a redirect is followed.
    auto within = client.send({.url = https + "/redirect?to=" + https + "/final"});
    // The server's certificate is accepted through caFile, so a failure here points at the
    // redirect or the TLS setup, before the refusal below is tested.
    ASSERT_TRUE(within.ok()) << within.error().text();
    EXPECT_EQ(within.value().body, "arrived");

    // To http it is refused with a clear error, and nothing is sent there.
    auto down = client.send({.url = https + "/redirect?to=" + plain.url("/stolen")});
    ASSERT_FALSE(down.ok());
    EXPECT_THAT(down.error().text(), HasSubstr("refused: it is not https")) << down.error().text();
    // The count must be read before the next request, which goes to this same server. Zero shows
    // that the redirect was refused before anything was sent, not after the answer came back.
    EXPECT_EQ(plain.requestCount(), 0);
    // An http page may still send us to another http page.
    auto plainHop = client.send({.url = plain.url("/start")});
    EXPECT_TRUE(plainHop.ok());
    server.kill();
}

TEST(HttpClient, AKeptBodyPastItsBoundIsAnError) {
    LoopbackHttpServer server([](const ReceivedRequest& r, Conn& c) {
        // The bound is inclusive: 2000 bytes pass and 2001 fail.
        const std::string body(r.target == "/fits" ? 2000 : 2001, 'b');
        // For /big-undeclared the length is left out, so the client cannot refuse from the head
        // and has to count the bytes as they arrive.
        c.respond(200, "OK", body, {}, r.target != "/big-undeclared");
    });
    const HttpClient client(HttpClientConfig{.total = 10s, .proxy = HttpClientConfig::Proxy::Direct, .maxBodyBytes = 2000});
    auto fits = client.send({.url = server.url("/fits")});
    ASSERT_TRUE(fits.ok()) << fits.error().text();
    EXPECT_EQ(fits.value().body.size(), 2000u);
    // Refused from the declared length, or once the bytes pass the bound.
    for (const char* path : {"/big", "/big-undeclared"}) {
        auto r = client.send({.url = server.url(path)});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_THAT(r.error().text(), HasSubstr("response body larger than 2000 bytes"));
    }
    // Streamed to a sink, the body is the sink's to bound.
    SendOptions toSink;
    std::size_t streamed = 0;
    toSink.onHead = [&](const HttpResponse&) -> Result<BodySink> {
        return BodySink([&](std::string_view b) -> MaybeError {
            streamed += b.size();
            return std::nullopt;
        });
    };
    // The same client and the same 2001 bytes that failed above now succeed, because maxBodyBytes
    // covers only a body kept in the response.
    ASSERT_TRUE(client.send({.url = server.url("/big")}, toSink).ok());
    EXPECT_EQ(streamed, 2001u);
}

TEST(HttpClient, PostsARawBodyAndMultipartParts) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) { c.respond(200, "OK", "{}"); });
    // The body already contains its boundary, so the caller's Content-Type must arrive unchanged;
    // another boundary would leave the body unreadable.
    auto r = plainClient().send({.method = "POST",
                                 .url = server.url("/raw"),
                                 .headers = {{"Content-Type", "multipart/form-data; boundary=abc"}},
                                 .body = std::string("--abc\r\n\r\nx\r\n--abc--\r\n")});
    ASSERT_TRUE(r.ok()) << r.error().text();

    const std::string bigData(3 << 20, 'q');  // past the size where a client would ask "100 Continue"
    vellumo::testing::TempDir dir;
    const auto file = dir.write("shot 1.png", "FILEBYTES");
    // A part takes its content from data or from a file. "from_file" sets no fileName, and the
    // server must then see the last component of the path, "shot 1.png", with its space intact.
    r = plainClient().send({.method = "POST",
                            .url = server.url("/mime"),
                            .parts = {{.name = "image", .data = "PNGDATA", .fileName = "a.png", .contentType = "application/octet-stream"},
                                      {.name = "embed_sep", .data = " $, $ "},
                                      {.name = "from_file", .filePath = file.string(), .contentType = "image/png"},
                                      {.name = "big", .data = bigData}}});
    ASSERT_TRUE(r.ok()) << r.error().text();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Content-Type"), "multipart/form-data; boundary=abc");
    EXPECT_EQ(reqs[0].body, "--abc\r\n\r\nx\r\n--abc--\r\n");
    EXPECT_THAT(reqs[1].header("Content-Type"), StartsWith("multipart/form-data; boundary="));
    // An empty value here stands for a header that was not sent: even with a body over 3 MB the
    // client must not ask for permission first.
    EXPECT_EQ(reqs[1].header("Expect"), "");
    EXPECT_THAT(reqs[1].body, HasSubstr("name=\"image\"; filename=\"a.png\"\r\nContent-Type: application/octet-stream\r\n\r\nPNGDATA\r\n"));
    // The spaces at both ends of the value belong to the data and must not be trimmed.
    EXPECT_THAT(reqs[1].body, HasSubstr("name=\"embed_sep\"\r\n\r\n $, $ \r\n"));
    EXPECT_THAT(reqs[1].body, HasSubstr("name=\"from_file\"; filename=\"shot 1.png\"\r\nContent-Type: image/png\r\n\r\nFILEBYTES\r\n"));
    EXPECT_THAT(reqs[1].body, HasSubstr(bigData));
}

TEST(HttpClient, ProxyChoiceFromTheEnvironment) {
    ScopedEnv http("HTTP_PROXY", "http://proxy.example:3128");
    ScopedEnv https("HTTPS_PROXY", "http://secure-proxy.example:3128");
    struct Case {
        const char* url;
        const char* proxy;
    };
    // Loopback hosts get an empty string, which means no proxy: localhost, [::1] and addresses
    // starting with 127, such as 127.5.6.7. The name 127.example only looks like one and still
    // goes through the proxy, so comparing the "127." prefix alone would be wrong.
    for (const Case& tc : {Case{"http://files.example/a", "http://proxy.example:3128"},
                           Case{"https://files.example/a", "http://secure-proxy.example:3128"},
                           Case{"http://127.0.0.1:18898/pix2text", ""}, Case{"http://127.5.6.7/", ""},
                           Case{"http://localhost:8080/", ""}, Case{"http://[::1]:8080/", ""},
                           Case{"http://127.example/", "http://proxy.example:3128"}}) {
        EXPECT_EQ(proxyFromEnvironment(tc.url), tc.proxy) << tc.url;
    }
}

TEST(HttpClient, DirectClientIgnoresTheEnvironmentsProxy) {
    // The "proxy" is a loopback server that answers anything it is asked.
    LoopbackHttpServer proxy([](const ReceivedRequest&, Conn& c) { c.respond(200, "OK", "via proxy"); });
    // Both spellings of the variable are set, so a value already in the environment under either
    // name cannot change the result.
    ScopedEnv http("HTTP_PROXY", proxy.url());
    ScopedEnv lower("http_proxy", proxy.url());
    // The .invalid domain is reserved and does not resolve, so an answer for this URL can only
    // have come through the proxy.
    const std::string remote = "http://mirror.invalid/file";

    auto viaProxy = HttpClient({.total = 5s, .proxy = HttpClientConfig::Proxy::FromEnvironment}).send({.url = remote});
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().text();
    EXPECT_EQ(viaProxy.value().body, "via proxy");
    ASSERT_EQ(proxy.requestCount(), 1);
    // A proxy is sent the whole URL as the request target and not just the path, which tells it
    // where to forward.
    EXPECT_EQ(proxy.requests()[0].target, remote);

    auto direct = HttpClient({.total = 5s, .proxy = HttpClientConfig::Proxy::Direct}).send({.url = remote});
    EXPECT_FALSE(direct.ok());
    // The failure alone could have many causes; the unchanged count shows that the proxy was not
    // asked.
    EXPECT_EQ(proxy.requestCount(), 1);

    // NO_PROXY names hosts reached directly even by the environment's client.
    ScopedEnv noProxy("NO_PROXY", "example.org,mirror.invalid");
    // HTTP_PROXY is still set, so the NO_PROXY entry for mirror.invalid is what sends this request
    // out directly. It fails on the unresolvable name, and the count stays at 1.
    auto excluded = HttpClient({.total = 5s, .proxy = HttpClientConfig::Proxy::FromEnvironment}).send({.url = remote});
    EXPECT_FALSE(excluded.ok());
    EXPECT_EQ(proxy.requestCount(), 1);
}

}  // namespace
}  // namespace vellumo
