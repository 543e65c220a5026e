#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: every request is handed to a handler that writes
// whatever bytes it likes, so a test can answer normally, send 404, leave out the length, stall
// before the head or cut the body. One request per connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellumo::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;  // "" when absent
};

class LoopbackHttpServer {
public:
    class Connection {
    public:
        // False once the peer has gone or the server is stopping.
        bool write(std::string_view bytes);
        // Waits, but returns early (false) when the server stops.
        bool sleepFor(std::chrono::milliseconds d);
        // Sends a complete answer. declareLength=false leaves out Content-Length (the body then
        // ends with the connection).
        void respond(int code, std::string_view reason, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     bool declareLength = true);

    private:
        friend class LoopbackHttpServer;
        Connection(LoopbackHttpServer& server, int fd) : server_(server), fd_(fd) {}
        LoopbackHttpServer& server_;
        int fd_;
    };
    using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

    // port 0: any free port; another: that one (failing the test when it is taken).
    explicit LoopbackHttpServer(Handler handler, int port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const;
    std::vector<ReceivedRequest> requests() const;
    int requestCount() const;

    // Serves a file's bytes: the building block of a mirror.
    static void serveBytes(Connection& c, std::string_view bytes);

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::vector<ReceivedRequest> requests_;
    std::thread acceptor_;
};

}  // namespace vellumo::testing
