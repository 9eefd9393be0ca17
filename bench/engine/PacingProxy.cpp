/*
 * Listens on a loopback port of the kernel's choosing and relays connections to a server port on
 * the same machine. acceptLoop runs on its own thread and starts a relay thread per connection;
 * relay in turn starts a second thread for the client's direction and paces the server's direction
 * itself. The relays share the atomic counters of open and most open connections. Destruction
 * waits for the relays, so clients should have finished by then.
 */
#include "PacingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// send may take part of the data, so it loops. MSG_NOSIGNAL turns a closed peer into an error
// return where SIGPIPE would end the process.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

PacingProxy::PacingProxy(uint16_t upstreamPort, int64_t bytesPerSecond)
    : upstream_(upstreamPort), rate_(bytesPerSecond) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, and getsockname then reads back which one.
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("proxy cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, when the listening socket and the port are in place.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: shutdown wakes the blocked accept, and joining the accept thread first means
// nothing is added to threads_ while it is walked.
PacingProxy::~PacingProxy() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    for (auto& t : threads_)
        t.join();
}

void PacingProxy::acceptLoop() {
    for (;;) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
            if (c >= 0)
                ::close(c);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, c] { relay(c); });
    }
}

void PacingProxy::relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int now = ++open_;
    // Raises max_ to now without losing a higher value from another relay. A failed exchange
    // reloads seen, so a relay with 3 stops once another has stored 4.
    int seen = max_;
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    // Client to server, unpaced, on a thread of its own.
    std::thread up([client, server] {
        char buf[16384];
        for (ssize_t n; (n = ::recv(client, buf, sizeof(buf), 0)) > 0;)
            if (!WriteAll(server, buf, size_t(n)))
                break;
        ::shutdown(server, SHUT_WR);
    });
    // Server to client, paced: a token bucket that holds at most 2 ms of credit, so that a
    // connection idle between requests does not burst afterwards.
    std::vector<char> buf(64 * 1024);
    const auto slack = std::chrono::milliseconds(2);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t chunk = std::min<ssize_t>(n - off, 16 * 1024);
            auto now = std::chrono::steady_clock::now();
            // After an idle spell next lies far in the past; pulling it up to 2 ms ago limits the
            // data sent without waiting.
            if (next < now - slack)
                next = now - slack;
            std::this_thread::sleep_until(next);
            if (!WriteAll(client, buf.data() + off, size_t(chunk)))
                goto done;
            off += chunk;
            // A full chunk of 16384 bytes at 52428800 bytes per second moves the next send time by
            // 312500 ns.
            next += std::chrono::nanoseconds(int64_t(chunk) * 1000000000 / rate_);
        }
    }
// Shutting down both sockets wakes the upward thread if it is blocked in recv, so the join
// returns. The descriptors are closed after the join, while no other thread can still use their
// numbers.
done:
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.join();
    ::close(client);
    ::close(server);
    --open_;
}
