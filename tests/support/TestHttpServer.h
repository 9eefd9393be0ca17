// An in-process HTTP/1.1 and HTTPS server for tests, on 127.0.0.1 with a port chosen at
// start. A test registers handlers by path; each handler gets the parsed request and the
// connection, and decides exactly what goes back and when: whole responses, raw bytes in
// pieces with pauses between them, chunked bodies, any status, or an early close.
//
//   testsupport::TestHttpServer server;                 // plain HTTP
//   server.Handle("/a", [](const auto& req, auto& conn) {
//       conn.Send(testsupport::Response(200, "hello"));
//   });
//   ... client fetches server.Url("/a") ...
//   EXPECT_EQ(server.Requests().at(0).method, "GET");
//
// After a handler returns, the connection stays open for the next request unless the
// handler called Close() or the client asked for "Connection: close". A handler that sends
// a body without a length must Close() to end it. Unknown paths get 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;  // as on the request line, query included
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // de-chunked when chunked
    std::string raw;         // every byte received for this request: head and body as sent
    std::string serverName;  // TLS: the name the client sent in SNI ("" when none)

    // The first value of the named header (case-insensitive), or "".
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The target without its query.
    std::string Path() const;
};

class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Sends the bytes as they are, in one write (with TCP_NODELAY, so separate calls
    // reach the client as separate packets). False once the peer has gone.
    virtual bool Send(std::string_view bytes) = 0;
    // Waits, returning early (false) when the server is stopping.
    virtual bool Pause(std::chrono::milliseconds delay) = 0;
    // Ends the connection after the handler returns; nothing more is read from it.
    virtual void Close() = 0;
    // Plain servers only: connects to 127.0.0.1:port and relays bytes both ways until
    // either side closes (the second half of a CONNECT proxy). Implies Close().
    virtual bool Tunnel(uint16_t port) = 0;
};

using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

// A complete response with Content-Length (unless `headers` already holds one or
// `withLength` is false). `headers` is extra header text, each line ending in "\r\n".
std::string Response(int status, std::string_view body, std::string_view headers = {},
                     bool withLength = true);
// A response head for a chunked body, and one chunk / the last chunk of it.
std::string ChunkedHead(int status, std::string_view headers = {});
std::string Chunk(std::string_view data);
std::string LastChunk();
// A redirect with the given status and Location.
std::string Redirect(int status, std::string_view location);

// An endless reply: a head without a length, then body bytes for as long as the client
// takes them, up to `limit` so that a test ends even against a client that never stops.
// Adds what went out to `sent`, and ends the connection.
void SendEndless(HttpConnection& conn, std::atomic<uint64_t>& sent,
                 uint64_t limit = uint64_t{1} << 30);

// A server that trickles: `bytes` sent `piece` bytes at a time, with `gap` between one
// piece and the next. False once the peer has gone or the server is stopping.
bool Trickle(HttpConnection& conn, std::string_view bytes, std::chrono::milliseconds gap,
             size_t piece = 1);

// A port on 127.0.0.1 on which nothing listens (bound, then released).
uint16_t UnusedPort();

// For the calling process: trust the test CA besides the system roots (SSL_CERT_FILE)
// and use no proxy, whatever the environment held.
void UseTestTrust();

// A relay on 127.0.0.1 in front of another server's port that passes what the client
// sends at once and trickles what comes back a byte every `gap`: a slow path to any
// server, a TLS one included, from the first byte of its handshake on.
class TrickleRelay {
public:
    TrickleRelay(uint16_t port, std::chrono::milliseconds gap);
    ~TrickleRelay();  // stops: closes both sides, joins the thread
    TrickleRelay(const TrickleRelay&) = delete;
    TrickleRelay& operator=(const TrickleRelay&) = delete;
    uint16_t Port() const { return port_; }

private:
    void Run();

    uint16_t target_;
    std::chrono::milliseconds gap_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

class TestHttpServer {
public:
    struct Options {
        // Serve HTTPS with this certificate and key (PEM files); plain HTTP when empty.
        std::string certFile;
        std::string keyFile;
    };

    TestHttpServer();
    explicit TestHttpServer(Options options);
    ~TestHttpServer();  // stops: closes every connection, joins every thread
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // A server with the test PKI's certificate for 127.0.0.1 and localhost, or another.
    static Options Tls(const std::string& certFile, const std::string& keyFile);

    uint16_t Port() const { return port_; }
    bool IsTls() const { return !options_.certFile.empty(); }
    // "http://127.0.0.1:PORT" + path (or https://).
    std::string Url(std::string_view path) const;
    std::wstring WideUrl(std::string_view path) const;

    // Handler for requests whose path (target without query) is exactly `path`.
    void Handle(const std::string& path, Handler handler);
    // Handler for every path that has none of its own.
    void HandleDefault(Handler handler);

    // Every request received so far, in arrival order.
    std::vector<HttpRequest> Requests() const;
    // Accepted connections so far (TLS: also those whose handshake failed).
    int ConnectionCount() const { return connections_.load(); }

private:
    struct Conn;
    void AcceptLoop();
    void Serve(std::shared_ptr<Conn> conn);
    Handler Find(const std::string& path) const;

    Options options_;
    void* sslCtx_ = nullptr;  // SSL_CTX*
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    Handler defaultHandler_;
    std::vector<HttpRequest> requests_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace testsupport
