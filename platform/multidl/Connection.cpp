#include "platform/multidl/Connection.h"

#include "platform/wire/TlsClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace multidl {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kInBuffer = 16 * 1024;  // plain HTTP: a head (and what came with it)
constexpr size_t kHeadRead = 16 * 1024;  // plain-HTTP receive while waiting for a head

std::string Origin(const wire::Url& u) {
    return u.scheme + "://" + u.host + ":" + std::to_string(u.EffectivePort());
}

std::string Base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    out.resize(size_t(n));
    return out;
}

Lane::Phase PhaseOf(Connection::State s) {
    switch (s) {
        case Connection::kIdle:
            return Lane::Phase::idle;
        case Connection::kWaiting:
            return Lane::Phase::waiting;
        case Connection::kBody:
            return Lane::Phase::receiving;
        case Connection::kRetired:
            return Lane::Phase::retired;
        default:
            return Lane::Phase::asking;
    }
}

}  // namespace

std::string Errno(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

Connection::Connection(asio::io_context& io, Lane& l, ConnectionShared& shared,
                       ConnectionEvents& events)
    : lane(l), socket(io), timer(io), shared_(shared), events_(events) {}

void Connection::setState(State s) {
    state_ = s;
    lane.phase = PhaseOf(s);
}

void Connection::fail(Fault fault, const std::string& message) {
    events_.onError(*this, fault, message);
}

std::optional<std::string> Connection::overdue(Clock::time_point now,
                                               std::chrono::seconds silence) const {
    if (busy() && state_ != kBody && now > headBy_)
        return "no response head within " + std::to_string(shared_.config.head_time_out) + " s";
    if (busy() && timer.expiry() < now && now - lastActivity_ > silence)
        return std::string("connection timed out");
    return std::nullopt;
}

// ---- connecting ----------------------------------------------------------------------

void Connection::start(const wire::Url& url) {
    if (redirects == 0)
        target = url;
    headBy_ = Clock::now() + std::chrono::seconds(shared_.config.head_time_out);
    if (open && origin_ == Origin(target)) {
        sendRequest();
        return;
    }
    connect();
}

void Connection::warmUp(const wire::Url& url) {
    target = url;
    redirects = 0;
    headBy_ = Clock::now() + std::chrono::seconds(shared_.config.head_time_out);
    connect();
    warm_ = true;  // after connect(), which closes what was there
}

bool Connection::openTo(const wire::Url& url) const {
    return open && origin_ == Origin(url);
}

void Connection::redirectTo(const wire::Url& next) {
    target = next;
    headBy_ = Clock::now() + std::chrono::seconds(shared_.config.head_time_out);
    close();
    connect();
}

void Connection::connect() {
    close();
    setState(kConnecting);
    lastActivity_ = Clock::now();
    const proxy_settings& proxy = shared_.config.proxy;
    bool proxied = proxy.type != proxy_type::none;
    std::string host = proxied ? proxy.hostname : target.host;
    std::string port = std::to_string(proxied ? proxy.port : target.EffectivePort());
    std::string key = host + " " + port;
    auto self = events_.hold();
    uint64_t epoch = this->epoch;
    auto doConnect = [self, this, epoch](const tcp::resolver::results_type& results) {
        connectStarted_ = Clock::now();
        asio::async_connect(
            socket, results,
            [self, this, epoch](const boost::system::error_code& ec, const tcp::endpoint&) {
                if (!current(epoch))
                    return;
                if (ec)
                    return fail(Fault::transient, "cannot connect: " + ec.message());
                // A connect takes one round trip: the least seen is the link's.
                auto took = Clock::now() - connectStarted_;
                if (shared_.roundTrip == Clock::duration::zero() || took < shared_.roundTrip)
                    shared_.roundTrip = took;
                onConnected();
            });
    };
    if (auto it = shared_.resolved.find(key); it != shared_.resolved.end()) {
        doConnect(it->second);
        return;
    }
    // An address needs no resolver (and its helper thread).
    boost::system::error_code bad;
    auto literal = asio::ip::make_address(host, bad);
    if (!bad) {
        auto results = tcp::resolver::results_type::create(
            tcp::endpoint(literal, uint16_t(std::stoul(port))), host, port);
        shared_.resolved[key] = results;
        doConnect(results);
        return;
    }
    shared_.resolver.async_resolve(
        host, port,
        [self, this, epoch, key, doConnect](const boost::system::error_code& ec,
                                            tcp::resolver::results_type results) {
            if (!current(epoch))
                return;
            if (ec)
                return fail(Fault::transient, "cannot resolve: " + ec.message());
            shared_.resolved[key] = results;
            doConnect(results);
        });
}

void Connection::onConnected() {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    lastActivity_ = Clock::now();
    origin_ = Origin(target);
    const proxy_settings& proxy = shared_.config.proxy;
    if (proxy.type == proxy_type::http) {
        std::string authority = target.host + ":" + std::to_string(target.EffectivePort());
        if (target.IsIpv6())
            authority = "[" + target.host + "]:" + std::to_string(target.EffectivePort());
        std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!proxy.username.empty())
            req += "Proxy-Authorization: Basic " + Base64(proxy.username + ":" + proxy.password) +
                   "\r\n";
        req += "\r\n";
        setState(kProxying);
        head_.clear();
        parser.Reset(/*noBody=*/true);
        sendText(req);
        readMore();
        return;
    }
    process();  // continues with the handshake or the request
}

void Connection::close() {
    ++epoch;
    boost::system::error_code ignored;
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    timer.cancel();
    ssl_.reset();
    out_.clear();
    tlsPending_.clear();
    writing_ = false;
    open = false;
    warm_ = false;
    head_.clear();
    lane.bodyFill = 0;
}

// ---- sending -------------------------------------------------------------------------

void Connection::sendText(const std::string& text) {
    if (ssl_ && state_ != kProxying) {
        tlsPending_ += text;
        return tlsWrite();
    }
    out_ += text;
    flushOut();
}

void Connection::tlsWrite() {
    while (!tlsPending_.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl_.get(), tlsPending_.data(), tlsPending_.size(), &written) == 1) {
            tlsPending_.erase(0, written);
            continue;
        }
        if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_WRITE)
            return fail(Fault::transient, "TLS write failed: " + wire::TlsErrorText());
        return whenWritable(&Connection::tlsWrite);
    }
}

void Connection::whenWritable(void (Connection::*then)()) {
    auto self = events_.hold();
    uint64_t epoch = this->epoch;
    socket.async_wait(tcp::socket::wait_write,
                      [self, this, epoch, then](const boost::system::error_code& ec) {
                          if (!current(epoch))
                              return;
                          if (ec)
                              return fail(Fault::transient, "send failed: " + ec.message());
                          (this->*then)();
                      });
}

void Connection::flushOut() {
    if (writing_ || out_.empty())
        return;
    sending_.swap(out_);
    out_.clear();
    writing_ = true;
    auto self = events_.hold();
    uint64_t epoch = this->epoch;
    asio::async_write(socket, asio::buffer(sending_),
                      [self, this, epoch](const boost::system::error_code& ec, size_t) {
                          if (!current(epoch))
                              return;
                          writing_ = false;
                          sending_.clear();
                          if (ec)
                              return fail(Fault::transient, "send failed: " + ec.message());
                          flushOut();
                      });
}

std::string Connection::requestText(int64_t first, int64_t last) const {
    std::string req = "GET " + target.Target() + " HTTP/1.1\r\nHost: " + target.HostHeader() +
                      "\r\nUser-Agent: multidl/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n";
    const std::string& validator = events_.validator();
    if (first >= 0) {
        req += "Range: bytes=" + std::to_string(first) + "-" +
               (last >= 0 ? std::to_string(last) : std::string()) + "\r\n";
        if (!validator.empty())
            req += "If-Range: " + validator + "\r\n";
    }
    return req + "Connection: keep-alive\r\n\r\n";
}

void Connection::awaitHead() {
    early_ = false;
    ranged = lane.reqFirst >= 0;
    ifRange = ranged && !events_.validator().empty();
    setState(kHead);
    head_.clear();
    parser.Reset();
    lastActivity_ = lane.asked = Clock::now();
    lane.askedReceived = lane.received;
}

void Connection::sendRequest() {
    open = false;
    std::string req = requestText(lane.reqFirst, lane.reqLast);
    awaitHead();
    sendText(req);
    if (events_.stopped())
        return;
    readMore();
}

void Connection::sendNext() {
    sendText(requestText(lane.nextFirst, lane.nextLast));
}

void Connection::readNext() {
    headBy_ = Clock::now() + std::chrono::seconds(shared_.config.head_time_out);
    awaitHead();
    early_ = true;
    // The head may wait in the TLS layer or the socket already: read before waiting, but
    // from the loop, not from inside the handler of the body that has just ended.
    auto self = events_.hold();
    uint64_t epoch = this->epoch;
    asio::post(socket.get_executor(), [self, this, epoch] {
        if (!current(epoch))
            return;
        io_.readable = true;
        process();
    });
}

// ---- receiving -----------------------------------------------------------------------

void Connection::readMore() {
    lane.burst = std::max(lane.burst, wakeBytes_);
    wakeBytes_ = 0;
    // Body bytes never wait in the shared buffer: another connection uses it next.
    if (lane.bodyFill > 0 && !events_.onFlush(*this))
        return;
    auto self = events_.hold();
    uint64_t epoch = this->epoch;
    if (state_ == kBody && shared_.rate.allowance() <= 0) {
        // Sleep until the bucket holds a block worth a wake-up, not just a few bytes.
        constexpr double kRateBlock = 16 * 1024;  // least a rate-limited connection wakes for
        timer.expires_after(shared_.rate.refillWait(kRateBlock));
        timer.async_wait([self, this, epoch](const boost::system::error_code& ec) {
            if (ec || !current(epoch))
                return;
            lastActivity_ = Clock::now();
            io_.readable = true;
            process();
        });
        return;
    }
    socket.async_wait(tcp::socket::wait_read,
                      [self, this, epoch](const boost::system::error_code& ec) {
                          if (!current(epoch))
                              return;
                          if (ec)
                              return fail(Fault::transient, "receive failed: " + ec.message());
                          lastActivity_ = Clock::now();
                          io_.readable = true;
                          process();
                      });
}

ssize_t Connection::plainRecv(char* dst, size_t len) {
    if (!io_.readable)
        return -1;
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), dst, len, 0);
        if (n > 0) {
            if (size_t(n) < len)
                io_.readable = false;
            lastActivity_ = Clock::now();
            return n;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io_.readable = false;
            return -1;
        }
        return -2;
    }
}

void Connection::process() {
    const uint64_t epoch = this->epoch;
    while (current(epoch)) {
        bool on = false;
        switch (state_) {
            case kConnecting:
                on = secure();
                break;
            case kProxying:
                on = readTunnelReply();
                break;
            case kHandshaking:
                on = handshake();
                break;
            case kHead:
                on = readHead();
                break;
            case kBody:
                on = readBody();
                break;
            default:
                return;
        }
        if (!on)
            return;
    }
}

ssize_t Connection::recvHead() {
    char chunk[kInBuffer];
    ssize_t n = plainRecv(chunk, sizeof(chunk));
    if (n == -1)
        readMore();
    else if (n > 0)
        head_.append(chunk, size_t(n));
    return n;
}

wire::ResponseParser::Result Connection::parseHead() {
    size_t used = 0;
    auto p = parser.ReadHead(head_, used);
    head_.erase(0, used);
    return p;
}

// True while the reply is incomplete: the loop reads on in this state.
bool Connection::readTunnelReply() {
    ssize_t n = recvHead();
    if (n == -1)
        return false;
    if (n <= 0) {
        fail(Fault::transient, "proxy closed the connection");
        return false;
    }
    auto p = parseHead();
    if (p == wire::ResponseParser::Result::More)
        return true;
    if (p != wire::ResponseParser::Result::Done || parser.Head().status / 100 != 2) {
        fail(Fault::fatal,
             "proxy refused the tunnel (HTTP " + std::to_string(parser.Head().status) + ")");
        return false;
    }
    head_.clear();
    return secure();
}

bool Connection::secure() {
    if (target.scheme == "https") {
        try {
            io_.fd = socket.native_handle();
            io_.readable = true;
            ssl_ = MakeClientSsl(shared_.tls, target.host, shared_.config.check_certificate, &io_);
        } catch (const std::exception& e) {
            fail(Fault::fatal, e.what());
            return false;
        }
        setState(kHandshaking);
        return true;
    }
    opened();
    return false;
}

// Connected, through any tunnel and TLS: the lane's request goes out, or a connection
// opened ahead of work waits.
void Connection::opened() {
    open = true;
    if (!warm_)
        return sendRequest();
    warm_ = false;
    setState(kIdle);
    events_.onWarm(*this);
}

bool Connection::handshake() {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
        opened();
        return false;
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
        readMore();
        return false;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        whenWritable(&Connection::process);
        return false;
    }
    long verify = SSL_get_verify_result(ssl_.get());
    if (shared_.config.check_certificate && verify != X509_V_OK) {
        fail(Fault::fatal,
             std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify));
        return false;
    }
    std::string text = wire::TlsErrorText();
    fail(Fault::transient, "TLS handshake failed" + (text.empty() ? "" : ": " + text));
    return false;
}

bool Connection::readHead() {
    if (ssl_) {
        char chunk[kHeadRead];
        size_t got = 0;
        if (SSL_read_ex(ssl_.get(), chunk, sizeof(chunk), &got) != 1) {
            int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_WANT_READ) {
                readMore();
                return false;
            }
            std::string text = wire::TlsErrorText();
            fail(Fault::transient, head_.empty() ? "connection closed before the response"
                                                 : "TLS read failed: " + text);
            return false;
        }
        head_.append(chunk, got);
    } else {
        ssize_t n = recvHead();
        if (n == -1)
            return false;
        if (n == 0) {
            fail(Fault::transient, "connection closed before the response");
            return false;
        }
        if (n < 0) {
            fail(Fault::transient, Errno("receive failed", errno));
            return false;
        }
    }
    // Interim answers (100 Continue, 103 Early Hints) are passed over.
    auto p = parseHead();
    if (p == wire::ResponseParser::Result::More)
        return true;
    if (p != wire::ResponseParser::Result::Done) {
        fail(Fault::transient, "malformed response");
        return false;
    }
    lastActivity_ = Clock::now();
    std::string rest = std::move(head_);
    // The head's buffer (a whole record's worth) is not kept through the body.
    std::string().swap(head_);
    keepAlive = parser.KeepAlive();
    chunked = false;
    chunkCarry_.clear();
    if (!events_.onHead(*this) || events_.stopped() || !takeLeftover(rest))
        return false;
    return events_.onBody(*this);
}

bool Connection::takeLeftover(const std::string& leftover) {
    if (leftover.empty())
        return true;
    size_t space = kBodyBuffer - lane.bodyFill;
    int64_t room = std::min<int64_t>(int64_t(space), lane.runLeft());
    if (bodyRemaining >= 0 && !chunked)
        room = std::min(room, bodyRemaining);
    if (int64_t(leftover.size()) > room && !chunked) {
        fail(Fault::transient, "more data than the response announced");
        return false;
    }
    size_t take = std::min(leftover.size(), space);
    std::memcpy(shared_.body + lane.bodyFill, leftover.data(), take);
    if (!takeBody(take))
        return false;
    if (take < leftover.size()) {
        fail(Fault::transient, "more data than the response announced");
        return false;
    }
    return true;
}

bool Connection::readBody() {
    size_t want = kBodyBuffer - lane.bodyFill;
    want = size_t(std::min<int64_t>(int64_t(want), lane.runLeft()));
    if (bodyRemaining >= 0 && !chunked)
        want = size_t(std::min<int64_t>(int64_t(want), bodyRemaining));
    int64_t allowance = shared_.rate.allowance();
    if (allowance <= 0) {
        readMore();
        return false;
    }
    want = size_t(std::min<int64_t>(int64_t(want), allowance));
    // An unfinished chunk line goes in front of what arrives next.
    const size_t carry = chunkCarry_.size();
    if (carry >= want) {
        fail(Fault::transient, "malformed chunked body");
        return false;
    }
    want -= carry;
    char* dst = shared_.body + lane.bodyFill + carry;
    // A body of no announced length ends with the connection.
    const bool toTheEnd = bodyRemaining < 0 && !chunked;
    size_t got = 0;
    if (ssl_) {
        if (SSL_read_ex(ssl_.get(), dst, want, &got) != 1) {
            int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_WANT_READ) {
                readMore();
                return false;
            }
            if (toTheEnd && err == SSL_ERROR_ZERO_RETURN) {
                events_.onEnd(*this);
                return false;
            }
            std::string text = wire::TlsErrorText();
            fail(Fault::transient,
                 "connection closed mid-body" + (text.empty() ? "" : ": " + text));
            return false;
        }
    } else {
        ssize_t n = plainRecv(dst, want);
        if (n == -1) {
            readMore();
            return false;
        }
        if (n == 0) {
            if (toTheEnd)
                events_.onEnd(*this);
            else
                fail(Fault::transient, "connection closed mid-body");
            return false;
        }
        if (n < 0) {
            fail(Fault::transient, Errno("receive failed", errno));
            return false;
        }
        got = size_t(n);
    }
    std::memcpy(shared_.body + lane.bodyFill, chunkCarry_.data(), carry);
    return takeBody(carry + got) && events_.onBody(*this);
}

bool Connection::takeBody(size_t got) {
    bool last = false;
    char* at = shared_.body + lane.bodyFill;
    if (chunked) {
        size_t out = 0;
        size_t pending = 0;
        auto r = parser.DecodeInPlace(at, got, out, pending);
        if ((r != wire::ResponseParser::Result::More && r != wire::ResponseParser::Result::Done) ||
            pending > kHeadRead) {
            fail(Fault::transient, "malformed chunked body");
            return false;
        }
        last = r == wire::ResponseParser::Result::Done;
        chunkCarry_.assign(at + out, last ? 0 : pending);
        got = out;
        if ((bodyRemaining >= 0 && int64_t(got) > bodyRemaining) || int64_t(got) > lane.runLeft()) {
            fail(Fault::transient, "more data than the response announced");
            return false;
        }
    }
    lane.bodyFill += got;
    lastRead = got;
    wakeBytes_ += int64_t(got);
    lane.received += int64_t(got);
    shared_.rate.spend(int64_t(got));
    if (bodyRemaining >= 0)
        bodyRemaining -= int64_t(got);
    if (last) {
        if (bodyRemaining > 0) {
            fail(Fault::transient, "chunked body shorter than its range");
            return false;
        }
        bodyRemaining = 0;
    }
    return true;
}

void Connection::drain(const std::function<int()>& writeOut) {
    // A chunked body is one of no announced size, for which no record is kept.
    if (state_ != kBody || !socket.is_open() || chunked)
        return;
    io_.readable = true;
    for (;;) {
        if (writeOut() != 0)
            return;
        int64_t want = std::min<int64_t>(int64_t(kBodyBuffer), lane.runLeft());
        if (bodyRemaining >= 0)
            want = std::min(want, bodyRemaining);
        if (want <= 0)
            return;
        char* dst = shared_.body;
        size_t got = 0;
        if (ssl_) {
            if (SSL_read_ex(ssl_.get(), dst, size_t(want), &got) != 1)
                return;
        } else {
            ssize_t n = ::recv(socket.native_handle(), dst, size_t(want), MSG_DONTWAIT);
            if (n <= 0)
                return;
            got = size_t(n);
        }
        lane.bodyFill = got;
        if (bodyRemaining >= 0)
            bodyRemaining -= int64_t(got);
        if (bodyRemaining == 0) {
            writeOut();
            return;
        }
    }
}

}  // namespace multidl
