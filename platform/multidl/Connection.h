// One connection of a download: resolving and connecting, the proxy tunnel, the TLS
// handshake, sending a request, reading the response head and the body (undoing the chunked
// coding), and the deadlines of each. What the answers mean is the download's: the
// connection reports them through ConnectionEvents. Everything runs on the io_context's
// thread.
#pragma once

#include "platform/multidl/MultiDownload.h"
#include "platform/multidl/RateLimit.h"
#include "platform/multidl/Scheduler.h"
#include "platform/multidl/Tls.h"
#include "platform/wire/ResponseParser.h"
#include "platform/wire/Url.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace multidl {

enum class Fault { transient, fatal };

// "what: the system's text for err".
std::string Errno(const char* what, int err);

// Plaintext body bytes gathered per write to the file.
constexpr size_t kBodyBuffer = 192 * 1024;

class Connection;

// What a connection tells the download it belongs to. Each returns at once, on the
// io_context's thread.
class ConnectionEvents {
public:
    // Keeps the download (and so the connection) alive while a handler waits.
    virtual std::shared_ptr<void> hold() = 0;
    // The download has ended: no handler goes on.
    virtual bool stopped() const = 0;
    // What a ranged request sends in If-Range; empty: none.
    virtual const std::string& validator() const = 0;
    // A response head has arrived (c.parser.Head()). True when its body is to be read: the
    // connection is then in kBody, with the lane's offsets set.
    virtual bool onHead(Connection& c) = 0;
    // Body bytes were added to the shared buffer. True when the connection should read on.
    virtual bool onBody(Connection& c) = 0;
    // Before the connection waits: the bytes it holds in the shared buffer are written out.
    // False when the download ended.
    virtual bool onFlush(Connection& c) = 0;
    // The response's body is complete.
    virtual void onEnd(Connection& c) = 0;
    // A connection opened ahead of work (warmUp) is open and idle.
    virtual void onWarm(Connection& c) = 0;
    virtual void onError(Connection& c, Fault fault, const std::string& message) = 0;

protected:
    ~ConnectionEvents() = default;
};

// What every connection of a download shares.
struct ConnectionShared {
    ConnectionShared(boost::asio::io_context& io, const settings& s) : config(s), resolver(io) {}

    const settings& config;
    SSL_CTX* tls = nullptr;
    boost::asio::ip::tcp::resolver resolver;
    std::map<std::string, boost::asio::ip::tcp::resolver::results_type> resolved;
    char* body = nullptr;  // the block body bytes arrive in on their way to the file, shared
    RateLimit rate;
    std::chrono::steady_clock::duration roundTrip{};  // the shortest connect seen
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    enum State { kIdle, kWaiting, kConnecting, kProxying, kHandshaking, kHead, kBody, kRetired };

    Connection(boost::asio::io_context& io, Lane& lane, ConnectionShared& shared,
               ConnectionEvents& events);

    State state() const { return state_; }
    void setState(State s);
    bool busy() const { return state_ >= kConnecting && state_ <= kBody; }

    // Sends the lane's request to `url` (or, amid redirects, to the one they lead to), over
    // this connection when it is open to the same origin, else over a new one.
    void start(const wire::Url& url);
    // Sends the lane's next request while the present body still arrives (HTTP/1.1
    // pipelining); its answer follows on the connection.
    void sendNext();
    // The present body has ended and the lane's run is the next request's: reads its answer.
    void readNext();
    // The request being answered went out before the answer ahead of it had ended.
    bool early() const { return early_; }
    // Follows a redirect to `next` on a new connection.
    void redirectTo(const wire::Url& next);
    // Connects to `url` (and shakes hands) ahead of work: the connection then waits open and
    // idle. A failure on the way is reported, with warm() still true.
    void warmUp(const wire::Url& url);
    bool warm() const { return warm_; }
    // Open and free for a request to `url`'s origin.
    bool openTo(const wire::Url& url) const;
    // Closes the socket; handlers still queued for it do nothing.
    void close();
    // At a stop: takes in what the socket and the TLS layer already hold of this body, without
    // waiting, each buffer's worth written out by `writeOut` (0, or the errno of a failure).
    void drain(const std::function<int()>& writeOut);
    // Why the connection is overdue at `now`: its head, or any activity for `silence`.
    std::optional<std::string> overdue(Clock::time_point now, std::chrono::seconds silence) const;

    Lane& lane;
    uint64_t epoch = 0;  // bumped whenever the socket closes; older handlers see a mismatch
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    bool open = false;  // connected, and free for a next request
    wire::ResponseParser parser;
    wire::Url target;
    int redirects = 0;
    bool keepAlive = true;
    bool chunked = false;  // the body's chunked coding is undone as it arrives
    bool ranged = false;   // the request asked for a range
    bool ifRange = false;  // ... under If-Range
    int failures = 0;
    int64_t bodyRemaining = -1;  // bytes of the response body still to come; -1: to the end
    size_t lastRead = 0;         // body bytes the last read brought

private:
    void connect();
    void onConnected();
    void sendText(const std::string& text);
    void flushOut();
    // Runs `then` once the socket takes bytes again (unless it has closed meanwhile).
    void whenWritable(void (Connection::*then)());
    void tlsWrite();
    void sendRequest();
    std::string requestText(int64_t first, int64_t last) const;
    // A request has gone out: its response head is read next.
    void awaitHead();
    // A handler of socket epoch `e` still has work: the socket is the same and the download on.
    bool current(uint64_t e) const { return !events_.stopped() && e == epoch; }
    void readMore();
    // A receive on a plain connection: the byte count, 0 at the end of the stream, -1 when
    // nothing is there (the socket is then waited for), -2 on an error (errno).
    ssize_t plainRecv(char* dst, size_t len);
    // Plain bytes that have arrived, onto the head read so far: their count, 0 at the end of
    // the stream, -1 once the socket is waited for, -2 on an error (errno).
    ssize_t recvHead();
    // Parses the head read so far, dropping what the parser took.
    wire::ResponseParser::Result parseHead();
    // The loop over the steps below: each returns true to go on, false once it has handed
    // the connection to a wait, an event or an error.
    void process();
    bool readTunnelReply();
    // Connected (through any tunnel): starts TLS, or sends the request.
    bool secure();
    // The one step between an open connection and its first request.
    void opened();
    bool handshake();
    bool readHead();
    bool readBody();
    // Counts `got` raw bytes just read to the end of the body buffer, undoing the chunked
    // coding. False when the connection failed.
    bool takeBody(size_t got);
    // Body bytes that came with the head.
    bool takeLeftover(const std::string& leftover);
    void fail(Fault fault, const std::string& message);

    ConnectionShared& shared_;
    ConnectionEvents& events_;
    State state_ = kIdle;
    std::string origin_;
    TlsSocket io_;  // the socket as OpenSSL and plainRecv read it
    SslPtr ssl_;
    std::string out_;         // plain bytes to send
    std::string tlsPending_;  // a request that OpenSSL could not send yet
    std::string sending_;
    bool writing_ = false;
    std::string head_;
    std::string chunkCarry_;  // an unfinished chunk line, to come first in the next decode
    bool warm_ = false;       // connecting ahead of work
    bool early_ = false;
    int64_t wakeBytes_ = 0;  // body bytes read since the socket was last waited for
    Clock::time_point connectStarted_;
    Clock::time_point headBy_;  // the response head is due by then
    Clock::time_point lastActivity_;
};

}  // namespace multidl
