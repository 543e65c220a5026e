/*
 * Listens on a loopback port and runs one accepting thread plus one worker thread per connection.
 * The constructor binds before it starts the acceptor, so the port is known as soon as the object
 * exists. An accepted socket is listed in openFds_ and handed to serve, which reads one request,
 * stores it, lets the handler answer and closes the socket. mu_ guards the socket, worker and
 * request lists, while stopping_ and stopCv_ carry the shutdown that the destructor starts and
 * then waits for.
 */
#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>

namespace vellumo::testing {

namespace {
[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal would read past a shorter b. The
    // casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (equalsNoCase(k, name)) return v;
    return {};
}

// The handler runs on the worker threads, possibly several at once, so state it shares with the
// test needs its own locking.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, int port) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) fail("socket");
    // A chosen port may still hold connections in TIME_WAIT from an earlier listener.
    int on = 1;
    if (port != 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        fail("bind/listen");
    // With port 0 the system picks the port during bind, so the real number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before the sockets are shut down, so a thread woken by that finds the flag already true.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mu_);
        // Shut down but not closed: this wakes a worker blocked in recv or send, and that worker
        // still closes its own descriptor.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // mu_ was taken after stopping_ was set, so a sleepFor that saw the flag false is already
    // waiting and gets this wake-up.
    stopCv_.notify_all();
    // Joined before the workers are collected, since the acceptor is what adds to workers_.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // Moved out under the lock and joined without it: serve needs mu_ to finish, so joining
        // while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

int LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms timeout bounds how long a stop can go unnoticed when no connection arrives.
        int r = ::poll(&p, 1, 100);
        if (stopping_) return;
        if (r <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        // Checked again under mu_: a socket accepted during shutdown is either listed in time for
        // the destructor's sweep or closed here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    char buf[16384];
    size_t headEnd = std::string::npos;
    // The whole buffer is searched after each read because the blank line may be split across two
    // of them. If the peer closes first, nothing is recorded and the handler isn't called.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    if (headEnd != std::string::npos) {
        ReceivedRequest req;
        std::string_view head(data.data(), headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string_view first = head.substr(0, lineEnd);
        // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" gives 3 and 10,
        // hence the 6 characters "/a?b=1".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = std::string(first.substr(0, sp1));
        req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            // head stops before the blank line, so the last header has no line end of its own.
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
            }
            pos = e + 2;
        }
        // A missing header yields "" and so 0; the body is then whatever arrived together with the
        // head.
        size_t want = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < want) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            // Stored before the handler runs, so a test that has received an answer already finds
            // its request counted.
            requests_.push_back(req);
        }
        Connection c(*this, fd);
        handler_(req, c);
    }
    {
        std::lock_guard lock(mu_);
        // Delisted before the close, because the system may reuse the number and the destructor
        // would then shut down a different socket.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

bool LoopbackHttpServer::Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (server_.stopping_) return false;
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return where SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool LoopbackHttpServer::Connection::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(server_.mu_);
    // wait_for returns the predicate's value, so the negation gives true when the full time
    // passed. mu_ is released while waiting.
    return !server_.stopCv_.wait_for(lock, d, [this] { return server_.stopping_.load(); });
}

void LoopbackHttpServer::Connection::respond(int code, std::string_view reason, std::string_view body,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             bool declareLength) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\nConnection: close\r\n";
    if (declareLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Added as given, so with declareLength=false a test can pass its own Content-Length, for
    // example 10 with a 4-byte body.
    for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (write(head)) write(body);
}

void LoopbackHttpServer::serveBytes(Connection& c, std::string_view bytes) {
    c.respond(200, "OK", bytes, {{"Content-Type", "application/octet-stream"}});
}

}  // namespace vellumo::testing
