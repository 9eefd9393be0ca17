#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>  // setenv
#include <cstring>
#include <stdexcept>

#include "platform/os/Utf8.h"
#include "support/TestPki.h"

namespace testsupport {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A listening socket on 127.0.0.1 at a port the system picks, which goes to `port`.
int ListenOnLoopback(uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(addr.sin_port);
    return fd;
}

// A connection to 127.0.0.1:port, or -1.
int ConnectToLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

std::string ReasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

// The first match wins when a header is repeated. A missing header and one with no value both give
// an empty string; HasHeader() tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (EqualsNoCase(n, name))
            return v;
    return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

std::string HttpRequest::Path() const {
    // Without a '?' find() gives npos and the whole target is kept; "/post?q=1" becomes "/post".
    return target.substr(0, target.find('?'));
}

// headers is inserted as it stands, so each of its lines must end in CRLF. A Content-Length
// already in it is kept, which lets a test announce a length that differs from the body; with
// withLength false none is added.
std::string Response(int status, std::string_view body, std::string_view headers, bool withLength) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status) + "\r\n";
    text += headers;
    std::string lower(headers);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (withLength && lower.find("content-length:") == std::string::npos)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

std::string ChunkedHead(int status, std::string_view headers) {
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status) + "\r\n" +
           std::string(headers) + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size goes out in hex: 26 bytes give "1a". Empty data would give the same bytes as
// LastChunk() and so end the body.
std::string Chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

std::string LastChunk() {
    return "0\r\n\r\n";
}

std::string Redirect(int status, std::string_view location) {
    return Response(status, "", "Location: " + std::string(location) + "\r\n");
}

void SendEndless(HttpConnection& conn, std::atomic<uint64_t>& sent, uint64_t limit) {
    conn.Send("HTTP/1.1 200 OK\r\n\r\n");
    const std::string block(64 * 1024, '[');
    while (sent < limit && conn.Send(block))
        sent += block.size();
    conn.Close();
}

bool Trickle(HttpConnection& conn, std::string_view bytes, std::chrono::milliseconds gap,
             size_t piece) {
    piece = std::max<size_t>(piece, 1);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if ((at > 0 && !conn.Pause(gap)) || !conn.Send(bytes.substr(at, piece)))
            return false;
    }
    return true;
}

uint16_t UnusedPort() {
    uint16_t port = 0;
    ::close(ListenOnLoopback(port, 1));
    return port;
}

void UseTestTrust() {
    ::setenv("SSL_CERT_FILE", Pki().caBundle.c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

// One accepted connection: the socket, its TLS state, and the stop signal for pauses.
struct TestHttpServer::Conn : HttpConnection {
    int fd = -1;
    SSL* ssl = nullptr;
    TestHttpServer* server = nullptr;
    bool closeAfter = false;
    std::string pending;  // bytes read past the current request
    std::string serverName;
    std::mutex m;
    std::condition_variable cv;

    ~Conn() override {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    // Loops because one call may take only part of the bytes. False means that the connection
    // failed, and some bytes may have gone out by then.
    bool Send(std::string_view bytes) override {
        while (!bytes.empty()) {
            long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl && n < 0 && errno == EINTR)
                    continue;
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Up to `size` bytes; 0 at the end of the stream or on failure.
    size_t Receive(char* buf, size_t size) {
        for (;;) {
            long n = ssl ? SSL_read(ssl, buf, static_cast<int>(size)) : ::recv(fd, buf, size, 0);
            if (n < 0 && !ssl && errno == EINTR)
                continue;
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    // True when the full delay has passed, false when the server is stopping: wait_for() returns
    // the predicate's value, which is negated here.
    bool Pause(std::chrono::milliseconds delay) override {
        std::unique_lock lock(m);
        return !cv.wait_for(lock, delay, [&] { return server->stopping_.load(); });
    }

    void Close() override { closeAfter = true; }

    bool Tunnel(uint16_t port) override {
        closeAfter = true;
        if (ssl)
            return false;
        int up = ConnectToLoopback(port);
        if (up < 0)
            return false;
        if (!pending.empty())
            ::send(up, pending.data(), pending.size(), MSG_NOSIGNAL);
        pending.clear();
        pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[16384];
        while (!server->stopping_) {
            if (::poll(fds, 2, 200) < 0 && errno != EINTR)
                break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    done = true;
            }
            if (done)
                break;
        }
        ::close(up);
        return true;
    }
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::TestHttpServer(Options options) : options_(std::move(options)) {
    // TLS writes to a client that has gone would otherwise end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (IsTls()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TestHttpServer: cannot load " + options_.certFile);
        sslCtx_ = ctx;
    }
    listenFd_ = ListenOnLoopback(port_, 64);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
    // stopping_ must be set before anything is woken, or a woken thread would go on waiting.
    // Shutting down the listening socket makes a blocked accept4() return with an error.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& c : conns_) {
            ::shutdown(c->fd, SHUT_RDWR);
            // A thread in Pause() checks stopping_ under this lock. Once the lock is taken here,
            // that thread has either seen the flag or is already waiting, so the notification
            // cannot be lost.
            std::lock_guard cl(c->m);
            c->cv.notify_all();
        }
    }
    // mutex_ is released by now, because Serve() and Find() take it and the join could otherwise
    // deadlock.
    for (auto& t : threads_)
        t.join();
    conns_.clear();
    ::close(listenFd_);
    if (sslCtx_)
        SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

TestHttpServer::Options TestHttpServer::Tls(const std::string& certFile,
                                            const std::string& keyFile) {
    return Options{certFile, keyFile};
}

std::string TestHttpServer::Url(std::string_view path) const {
    return std::string(IsTls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

std::wstring TestHttpServer::WideUrl(std::string_view path) const {
    return utf8::Decode(Url(path));
}

void TestHttpServer::Handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void TestHttpServer::HandleDefault(Handler handler) {
    std::lock_guard lock(mutex_);
    defaultHandler_ = std::move(handler);
}

std::vector<HttpRequest> TestHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Returns a copy, so the handler runs without mutex_ held: a long pause does not block other
// connections, and a handler may call Handle() or Requests() itself. An exact path comes first,
// then the default handler, then a 404.
Handler TestHttpServer::Find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(path);
    if (it != handlers_.end())
        return it->second;
    if (defaultHandler_)
        return defaultHandler_;
    return [](const HttpRequest&, HttpConnection& c) { c.Send(Response(404, "not found")); };
}

void TestHttpServer::AcceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two concern a single call or client; any other error ends accepting, including
            // the one caused by the destructor's shutdown().
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        // With TCP_NODELAY small writes go out at once, so separate sends by a handler are not
        // held back to be merged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conn->server = this;
        ++connections_;
        std::lock_guard lock(mutex_);
        if (stopping_)
            break;  // conn closes its socket as it goes
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { Serve(conn); });
    }
}

namespace {

// Reads more bytes into `buf`; false at the end of the stream.
template <class C>
bool Fill(C& conn, std::string& buf) {
    char tmp[16384];
    size_t n = conn.Receive(tmp, sizeof tmp);
    if (n == 0)
        return false;
    buf.append(tmp, n);
    return true;
}

// head comes without the closing blank line, so the last header has no CRLF and runs to the end.
// Repeated headers are kept in order.
bool ParseHead(std::string_view head, HttpRequest& req) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "GET /a HTTP/1.1" s1 is 3 and s2 is 6, so the target is the 2 characters from position
    // 4, "/a".
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos)
        return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    while (eol != std::string_view::npos) {
        size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        if (h.empty())
            continue;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos)
            return false;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    return true;
}

}  // namespace

void TestHttpServer::Serve(std::shared_ptr<Conn> conn) {
    if (sslCtx_) {
        conn->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) != 1) {
            ERR_clear_error();
            return;
        }
        if (const char* name = SSL_get_servername(conn->ssl, TLSEXT_NAMETYPE_host_name))
            conn->serverName = name;
    }
    // An alias, not a copy: Tunnel() finds the bytes read past the current request through
    // pending.
    std::string& buf = conn->pending;
    // A TLS hello on the plain port gets the answer a web server gives it, at once,
    // instead of a wait for a request head that never comes.
    if (!conn->ssl) {
        if (!Fill(*conn, buf))
            return;
        if (buf[0] == 0x16) {
            conn->Send(Response(400, "plain HTTP port", "Connection: close\r\n"));
            ::shutdown(conn->fd, SHUT_RDWR);
            return;
        }
    }
    while (!stopping_) {
        // One pass serves one request. Bytes behind it stay in buf, so pipelined requests are
        // served in order.
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(*conn, buf))
                return;
        HttpRequest req;
        req.serverName = conn->serverName;
        req.raw = buf.substr(0, end + 4);
        bool ok = ParseHead(std::string_view(buf).substr(0, end), req);
        buf.erase(0, end + 4);
        if (!ok) {
            conn->Send(Response(400, "bad request"));
            return;
        }
        if (EqualsNoCase(req.Header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                size_t le;
                while ((le = buf.find("\r\n")) == std::string::npos)
                    if (!Fill(*conn, buf))
                        return;
                // strtoul() stops at the CR, or at a ';' before chunk extensions. For
                // "3\r\nabc\r\n" le is 1 and size is 3, so the chunk takes 1 + 2 + 3 + 2 = 8
                // bytes; the final "0\r\n\r\n" takes 5.
                size_t size = std::strtoul(buf.c_str(), nullptr, 16);
                while (buf.size() < le + 2 + size + 2)
                    if (!Fill(*conn, buf))
                        return;
                req.raw += buf.substr(0, le + 2 + size + 2);
                req.body += buf.substr(le + 2, size);
                buf.erase(0, le + 2 + size + 2);
                if (size == 0)
                    break;
            }
        } else if (req.HasHeader("Content-Length")) {
            size_t length = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
            while (buf.size() < length)
                if (!Fill(*conn, buf))
                    return;
            req.body = buf.substr(0, length);
            req.raw += req.body;
            buf.erase(0, length);
        }
        {
            // Recorded before the handler runs, so a test can see the request while its handler is
            // still busy.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        Find(req.Path())(req, *conn);
        // Either side can end the connection: the handler through Close() or Tunnel(), the client
        // with its Connection header.
        if (conn->closeAfter || EqualsNoCase(req.Header("Connection"), "close"))
            break;
    }
    // Let the client see the end of the stream at once.
    if (conn->ssl)
        SSL_shutdown(conn->ssl);
    ::shutdown(conn->fd, SHUT_RDWR);
}

TrickleRelay::TrickleRelay(uint16_t port, std::chrono::milliseconds gap)
    : target_(port), gap_(gap) {
    listenFd_ = ListenOnLoopback(port_, 16);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("TrickleRelay: no pipe");
    thread_ = std::thread([this] { Run(); });
}

TrickleRelay::~TrickleRelay() {
    char stop = 1;
    (void)!::write(stopPipe_[1], &stop, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

// One client at a time, as the tests need: its bytes go up at once, the answer comes down
// a byte per gap. The stop pipe ends every wait.
void TrickleRelay::Run() {
    for (;;) {
        pollfd wait[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0 && errno != EINTR)
            return;
        if (wait[1].revents)
            return;
        if (!(wait[0].revents & POLLIN))
            continue;
        int down = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (down < 0)
            continue;
        int up = ConnectToLoopback(target_);
        if (up < 0) {
            ::close(down);
            continue;
        }
        std::string queue;  // from the server, not yet passed down
        bool upOpen = true;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            int timeout = -1;
            if (!queue.empty())
                timeout =
                    static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                           next - std::chrono::steady_clock::now())
                                                           .count()));
            else if (!upOpen)
                break;
            pollfd fds[3] = {
                {down, POLLIN, 0}, {upOpen ? up : -1, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
                break;
            if (fds[2].revents) {
                ::close(up);
                ::close(down);
                return;
            }
            char buf[16384];
            if (fds[0].revents) {
                long n = ::recv(down, buf, sizeof buf, 0);
                if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            if (upOpen && fds[1].revents) {
                long n = ::recv(up, buf, sizeof buf, 0);
                if (n > 0)
                    queue.append(buf, static_cast<size_t>(n));
                else
                    upOpen = false;
            }
            if (!queue.empty() && std::chrono::steady_clock::now() >= next) {
                if (::send(down, queue.data(), 1, MSG_NOSIGNAL) != 1)
                    break;
                queue.erase(0, 1);
                next = std::chrono::steady_clock::now() + gap_;
            }
        }
        ::close(up);
        ::close(down);
    }
}

}  // namespace testsupport
