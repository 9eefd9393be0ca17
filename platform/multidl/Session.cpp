#include "platform/multidl/Session.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace multidl {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBodyBuffer = 192 * 1024;    // plaintext gathered per write to the file
constexpr size_t kRateBlock = 16 * 1024;      // least a rate-limited connection wakes for
constexpr size_t kFlushRoom = 48 * 1024;      // write out when less room than this is left
constexpr size_t kInBuffer = 16 * 1024;       // plain HTTP: a head (and what came with it)
constexpr size_t kHeadRead = 16 * 1024;       // plain-HTTP receive while waiting for a head
constexpr int kLowWater = 64 * 1024;          // wake for a body only with this much queued
constexpr int64_t kProbeBytes = 1024 * 1024;  // first request; a multiple of any auto piece
constexpr int kMaxTries = 5;                  // failures in a row before a connection gives up
constexpr int kMaxRedirects = 10;
constexpr int kMaxRestarts = 3;
constexpr auto kTick = std::chrono::milliseconds(250);

std::string Errno(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// What If-Range is sent with: a strong ETag, else the Last-Modified date (a weak ETag
// never matches in If-Range, which would turn every resumed request into a full one).
std::string Validator(const HttpHead& h) {
    if (const std::string* e = h.field("etag");
        e != nullptr && !e->empty() && e->rfind("W/", 0) != 0)
        return *e;
    if (const std::string* m = h.field("last-modified"); m != nullptr)
        return *m;
    return {};
}

std::string Origin(const Url& u) {
    return u.scheme + "://" + u.host + ":" + std::to_string(u.effectivePort());
}

std::string Base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    out.resize(size_t(n));
    return out;
}

}  // namespace

struct session::Conn {
    Conn(asio::io_context& io, int i) : index(i), socket(io), timer(io) {}
    enum State { kIdle, kWaiting, kConnecting, kProxying, kHandshaking, kHead, kBody, kRetired };

    int index;
    State state = kIdle;
    uint64_t epoch = 0;  // bumped whenever the socket closes; older handlers see a mismatch
    tcp::socket socket;
    asio::steady_timer timer;
    bool open = false;  // connected, and free for a next request
    std::string origin;
    TlsSocket io;  // the socket as OpenSSL and plainRecv read it
    SslPtr ssl;
    std::string out;         // plain bytes to send
    std::string tlsPending;  // a request that OpenSSL could not send yet
    std::string sending;
    bool writing = false;
    std::string head;
    HttpHead resp;
    Url target;
    int redirects = 0;
    bool probe = false;
    bool keepAlive = true;
    int failures = 0;
    int lowat = 1;
    Clock::time_point lastActivity;

    Run run;
    int64_t reqFirst = -1;  // requested bytes; -1: the whole file
    int64_t reqLast = -1;
    int64_t pieceCursor = 0;  // first piece of the run not yet done
    size_t bodyFill = 0;
    int64_t bodyOffset = 0;      // file offset of body[0]
    int64_t bodyRemaining = -1;  // bytes of the response body still to come; -1: to the end
    int64_t runEndByte = -1;     // where this connection's work ends; -1: no bound

    bool busy() const { return state >= kConnecting && state <= kBody; }
    int64_t runLeft() const {
        return runEndByte < 0 ? std::numeric_limits<int64_t>::max()
                              : runEndByte - (bodyOffset + int64_t(bodyFill));
    }
};

session::session(asio::io_context& io, std::string url, settings s)
    : io_(io), url_(std::move(url)), settings_(std::move(s)), resolver_(io), ticker_(io) {}

session::~session() {
    saver_.wait();
    if (fd_ >= 0)
        ::close(fd_);
}

std::string session::error() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
}

void session::setError(const std::string& message) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = message;
}

void session::open() {
    if (settings_.data_file.empty())
        throw std::runtime_error("no data file given");
    auto url = ParseUrl(url_);
    if (!url)
        throw std::runtime_error("not an http or https URL: " + url_);
    requestUrl_ = *url;
    settings_.connections = std::clamp(settings_.connections, 1, 64);
    settings_.pieces_per_request = std::max(settings_.pieces_per_request, 1);
    if (settings_.time_out <= 0)
        settings_.time_out = 11;
    if (settings_.piece_size > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("piece size too large");
    if (settings_.proxy.type != proxy_type::none &&
        (settings_.proxy.type != proxy_type::http || settings_.proxy.hostname.empty() ||
         settings_.proxy.port <= 0 || settings_.proxy.port > 65535))
        throw std::runtime_error("unsupported proxy settings");

    sslCtx_ = MakeClientContext(settings_.check_certificate, settings_.ca_file);

    fd_ = ::open(settings_.data_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error(Errno(("cannot open " + settings_.data_file).c_str(), errno));
    struct statfs fs {};
    isTmpfs_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;

    if (!settings_.meta_file.empty()) {
        std::ifstream in(settings_.meta_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto rec = ResumeRecord::decode(text.str());
        struct stat st {};
        bool trusted = rec && rec->url == url_ && ::fstat(fd_, &st) == 0 &&
                       st.st_size == rec->fileSize &&
                       (settings_.piece_size <= 0 || settings_.piece_size == rec->pieceSize);
        if (trusted) {
            record_ = rec;
            pieces_.emplace(rec->fileSize, rec->pieceSize);
            pieces_->loadBitfield(rec->bitfield);
            validator_ = rec->validator;
            total_ = rec->fileSize;
            bytes_ = pieces_->doneBytes();
            if (settings_.use_recorded_url)
                if (auto recorded = ParseUrl(rec->finalUrl))
                    requestUrl_ = *recorded;
        }
    }
    finalUrl_ = requestUrl_;
}

void session::begin() {
    began_ = true;
    lastTick_ = rateRefilled_ = Clock::now();
    rateTokens_ = double(settings_.download_rate_limit) / 4;
    result_ = int(multidl::result::running);
    for (int i = 0; i < settings_.connections; ++i)
        conns_.push_back(std::make_unique<Conn>(io_, i));
    bodyBuf_.resize(kBodyBuffer);
    auto self = shared_from_this();
    if (pieces_ && pieces_->allDone()) {
        asio::post(io_, [self] { self->finish(multidl::result::complete, {}); });
        return;
    }
    assign(*conns_[0]);
    ticker_.expires_after(kTick);
    ticker_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec)
            self->tick();
    });
}

void session::requestStop() {
    auto self = shared_from_this();
    asio::post(io_, [self] { self->finish(multidl::result::stopped, {}); });
}

void session::closeFiles() {
    saver_.wait();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- scheduling ----------------------------------------------------------------------

void session::assign(Conn& c) {
    if (finished_ || c.state == Conn::kRetired)
        return;
    if (!takeWork(c)) {
        if (c.open || c.socket.is_open())
            closeSocket(c);
        c.state = Conn::kIdle;
        return;
    }
    startRequest(c);
}

bool session::takeWork(Conn& c) {
    c.run = {};
    c.probe = false;
    c.bodyFill = 0;
    c.runEndByte = -1;
    if (!verified_) {
        // Until the first answer has confirmed the size, one connection asks alone.
        if (c.index != 0)
            return false;
        c.probe = true;
        if (!pieces_) {
            c.reqFirst = 0;
            int64_t probe = settings_.piece_size > 0
                                ? settings_.piece_size * settings_.pieces_per_request
                                : kProbeBytes;
            c.reqLast = probe - 1;
            c.bodyOffset = 0;
            return true;
        }
    }
    if (!pieces_ || single_ || stream_)
        return false;
    int64_t alive = std::count_if(conns_.begin(), conns_.end(),
                                  [](const auto& k) { return k->state != Conn::kRetired; });
    // Near the end the remaining pieces are shared out so that every connection gets some.
    int64_t share = std::max<int64_t>(1, (pieces_->missingCount() + alive - 1) / alive);
    Run r = pieces_->getRun(std::min<int64_t>(settings_.pieces_per_request, share));
    if (r.empty()) {
        // Nothing left in the queue: take the second half of the largest run still ahead of
        // another connection, so that the last seconds are not spent on one stream.
        Conn* donor = nullptr;
        int64_t best = 1;
        for (auto& k : conns_) {
            if (k.get() == &c || k->run.empty() || !k->busy())
                continue;
            int64_t cur = k->state == Conn::kBody
                              ? pieces_->pieceOf(k->bodyOffset + int64_t(k->bodyFill))
                              : k->run.first;
            int64_t left = k->run.end - cur;
            if (left > best) {
                best = left;
                donor = k.get();
            }
        }
        if (donor == nullptr)
            return false;
        int64_t take = best / 2;
        r = {donor->run.end - take, donor->run.end};
        donor->run.end -= take;
        donor->runEndByte = pieces_->pieceBegin(donor->run.end);
    }
    c.run = r;
    c.probe = !verified_;
    c.pieceCursor = r.first;
    c.bodyOffset = pieces_->pieceBegin(r.first);
    c.runEndByte = pieces_->pieceEnd(r.end - 1);
    c.reqFirst = c.bodyOffset;
    c.reqLast = c.runEndByte - 1;
    return true;
}

void session::wakeIdle() {
    for (auto& k : conns_) {
        if (finished_)
            return;
        if (k->state == Conn::kIdle)
            assign(*k);
    }
}

// ---- connection steps ----------------------------------------------------------------

void session::startRequest(Conn& c) {
    if (c.redirects == 0)
        c.target = requestUrl_;
    if (c.open && c.origin == Origin(c.target)) {
        sendRequest(c);
        return;
    }
    connect(c);
}

void session::connect(Conn& c) {
    closeSocket(c);
    c.state = Conn::kConnecting;
    c.lastActivity = Clock::now();
    bool proxied = settings_.proxy.type != proxy_type::none;
    std::string host = proxied ? settings_.proxy.hostname : c.target.host;
    std::string port = std::to_string(proxied ? settings_.proxy.port : c.target.effectivePort());
    std::string key = host + " " + port;
    auto self = shared_from_this();
    uint64_t epoch = c.epoch;
    auto doConnect = [self, &c, epoch](const tcp::resolver::results_type& results) {
        asio::async_connect(
            c.socket, results,
            [self, &c, epoch](const boost::system::error_code& ec, const tcp::endpoint&) {
                if (self->finished_ || c.epoch != epoch)
                    return;
                if (ec)
                    return self->onError(c, Fault::transient, "cannot connect: " + ec.message());
                self->onConnected(c);
            });
    };
    if (auto it = resolved_.find(key); it != resolved_.end()) {
        doConnect(it->second);
        return;
    }
    // An address needs no resolver (and its helper thread).
    boost::system::error_code bad;
    auto literal = asio::ip::make_address(host, bad);
    if (!bad) {
        auto results = tcp::resolver::results_type::create(
            tcp::endpoint(literal, uint16_t(std::stoul(port))), host, port);
        resolved_[key] = results;
        doConnect(results);
        return;
    }
    resolver_.async_resolve(host, port,
                            [self, &c, epoch, key, doConnect](const boost::system::error_code& ec,
                                                              tcp::resolver::results_type results) {
                                if (self->finished_ || c.epoch != epoch)
                                    return;
                                if (ec)
                                    return self->onError(c, Fault::transient,
                                                         "cannot resolve: " + ec.message());
                                self->resolved_[key] = results;
                                doConnect(results);
                            });
}

void session::onConnected(Conn& c) {
    boost::system::error_code ignored;
    c.socket.set_option(tcp::no_delay(true), ignored);
    c.socket.non_blocking(true, ignored);
    c.lowat = 1;
    c.lastActivity = Clock::now();
    c.origin = Origin(c.target);
    if (settings_.proxy.type == proxy_type::http) {
        std::string authority = c.target.host + ":" + std::to_string(c.target.effectivePort());
        if (c.target.isIpv6())
            authority = "[" + c.target.host + "]:" + std::to_string(c.target.effectivePort());
        std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!settings_.proxy.username.empty())
            req += "Proxy-Authorization: Basic " +
                   Base64(settings_.proxy.username + ":" + settings_.proxy.password) + "\r\n";
        req += "\r\n";
        c.state = Conn::kProxying;
        c.head.clear();
        sendText(c, req);
        readMore(c);
        return;
    }
    process(c);  // continues with the handshake or the request
}

void session::sendText(Conn& c, const std::string& text) {
    if (c.ssl && c.state != Conn::kProxying) {
        c.tlsPending += text;
        return tlsWrite(c);
    }
    c.out += text;
    flushOut(c);
}

void session::tlsWrite(Conn& c) {
    while (!c.tlsPending.empty()) {
        size_t written = 0;
        if (SSL_write_ex(c.ssl.get(), c.tlsPending.data(), c.tlsPending.size(), &written) == 1) {
            c.tlsPending.erase(0, written);
            continue;
        }
        if (SSL_get_error(c.ssl.get(), 0) != SSL_ERROR_WANT_WRITE)
            return onError(c, Fault::transient, "TLS write failed: " + TlsErrorText());
        auto self = shared_from_this();
        uint64_t epoch = c.epoch;
        c.socket.async_wait(
            tcp::socket::wait_write, [self, &c, epoch](const boost::system::error_code& ec) {
                if (self->finished_ || c.epoch != epoch)
                    return;
                if (ec)
                    return self->onError(c, Fault::transient, "send failed: " + ec.message());
                self->tlsWrite(c);
            });
        return;
    }
}

void session::flushOut(Conn& c) {
    if (c.writing || c.out.empty())
        return;
    c.sending.swap(c.out);
    c.out.clear();
    c.writing = true;
    auto self = shared_from_this();
    uint64_t epoch = c.epoch;
    asio::async_write(c.socket, asio::buffer(c.sending),
                      [self, &c, epoch](const boost::system::error_code& ec, size_t) {
                          if (self->finished_ || c.epoch != epoch)
                              return;
                          c.writing = false;
                          c.sending.clear();
                          if (ec)
                              return self->onError(c, Fault::transient,
                                                   "send failed: " + ec.message());
                          self->flushOut(c);
                      });
}

void session::sendRequest(Conn& c) {
    c.open = false;
    std::string req = "GET " + c.target.target() + " HTTP/1.1\r\nHost: " + c.target.hostHeader() +
                      "\r\nUser-Agent: multidl/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n";
    if (c.reqFirst >= 0 && !single_ && !stream_) {
        req +=
            "Range: bytes=" + std::to_string(c.reqFirst) + "-" + std::to_string(c.reqLast) + "\r\n";
        if (!validator_.empty())
            req += "If-Range: " + validator_ + "\r\n";
    }
    req += "Connection: keep-alive\r\n\r\n";
    c.state = Conn::kHead;
    c.head.clear();
    c.lastActivity = Clock::now();
    sendText(c, req);
    if (finished_)
        return;
    readMore(c);
}

int64_t session::rateAllowance() {
    if (settings_.download_rate_limit <= 0)
        return std::numeric_limits<int64_t>::max();
    auto now = Clock::now();
    double limit = double(settings_.download_rate_limit);
    rateTokens_ =
        std::min(limit / 4,
                 rateTokens_ + limit * std::chrono::duration<double>(now - rateRefilled_).count());
    rateRefilled_ = now;
    return int64_t(rateTokens_);
}

void session::readMore(Conn& c) {
    // Body bytes never wait in the shared buffer: another connection uses it next.
    if (c.bodyFill > 0 && !flushBody(c))
        return;
    auto self = shared_from_this();
    uint64_t epoch = c.epoch;
    if (c.state == Conn::kBody && rateAllowance() <= 0) {
        // Sleep until the bucket holds a block worth a wake-up, not just a few bytes.
        double limit = double(settings_.download_rate_limit);
        double want = std::min(limit / 4, std::max(limit / 50, double(kRateBlock)));
        auto wait = std::chrono::duration<double>((want - rateTokens_) / limit);
        c.timer.expires_after(std::chrono::duration_cast<Clock::duration>(wait) +
                              std::chrono::milliseconds(1));
        c.timer.async_wait([self, &c, epoch](const boost::system::error_code& ec) {
            if (ec || self->finished_ || c.epoch != epoch)
                return;
            c.lastActivity = Clock::now();
            c.io.readable = true;
            self->process(c);
        });
        return;
    }
    // Ask the kernel to wake us only once a large block is queued, while the body still has
    // well more than that to come; near its end, for any byte.
    int lowat = (c.state == Conn::kBody && c.bodyRemaining > kLowWater + int64_t(kFlushRoom) &&
                 settings_.download_rate_limit <= 0)
                    ? kLowWater
                    : 1;
    if (lowat != c.lowat) {
        ::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
        c.lowat = lowat;
    }
    c.socket.async_wait(
        tcp::socket::wait_read, [self, &c, epoch](const boost::system::error_code& ec) {
            if (self->finished_ || c.epoch != epoch)
                return;
            if (ec)
                return self->onError(c, Fault::transient, "receive failed: " + ec.message());
            c.lastActivity = Clock::now();
            c.io.readable = true;
            self->process(c);
        });
}

// A receive on a plain connection: the byte count, 0 at the end of the stream, -1 when
// nothing is there (the socket is then waited for), -2 on an error (errno).
ssize_t session::plainRecv(Conn& c, char* dst, size_t len) {
    if (!c.io.readable)
        return -1;
    for (;;) {
        ssize_t n = ::recv(c.socket.native_handle(), dst, len, 0);
        if (n > 0) {
            if (size_t(n) < len)
                c.io.readable = false;
            c.lastActivity = Clock::now();
            return n;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.io.readable = false;
            return -1;
        }
        return -2;
    }
}

void session::process(Conn& c) {
    const uint64_t epoch = c.epoch;
    while (!finished_ && c.epoch == epoch) {
        switch (c.state) {
            case Conn::kConnecting:
            case Conn::kProxying: {
                if (c.state == Conn::kProxying) {
                    char chunk[kInBuffer];
                    ssize_t n = plainRecv(c, chunk, sizeof(chunk));
                    if (n == -1)
                        return readMore(c);
                    if (n <= 0)
                        return onError(c, Fault::transient, "proxy closed the connection");
                    c.head.append(chunk, size_t(n));
                    size_t used = 0;
                    auto p = c.resp.parse(c.head, used);
                    if (p == HttpHead::kIncomplete)
                        continue;
                    if (p == HttpHead::kMalformed || c.resp.status() / 100 != 2)
                        return onError(c, Fault::fatal,
                                       "proxy refused the tunnel (HTTP " +
                                           std::to_string(c.resp.status()) + ")");
                    c.head.clear();
                }
                if (c.target.scheme == "https") {
                    try {
                        c.io.fd = c.socket.native_handle();
                        c.io.readable = true;
                        c.ssl = MakeClientSsl(sslCtx_.get(), c.target.host,
                                              settings_.check_certificate, &c.io);
                    } catch (const std::exception& e) {
                        return onError(c, Fault::fatal, e.what());
                    }
                    c.state = Conn::kHandshaking;
                    continue;
                }
                c.open = true;
                return sendRequest(c);
            }
            case Conn::kHandshaking: {
                int r = SSL_do_handshake(c.ssl.get());
                if (r == 1) {
                    c.open = true;
                    return sendRequest(c);
                }
                int err = SSL_get_error(c.ssl.get(), r);
                if (err == SSL_ERROR_WANT_READ)
                    return readMore(c);
                if (err == SSL_ERROR_WANT_WRITE) {
                    auto self = shared_from_this();
                    c.socket.async_wait(tcp::socket::wait_write,
                                        [self, &c, epoch](const boost::system::error_code& ec) {
                                            if (self->finished_ || c.epoch != epoch)
                                                return;
                                            if (ec)
                                                return self->onError(
                                                    c, Fault::transient,
                                                    "send failed: " + ec.message());
                                            self->process(c);
                                        });
                    return;
                }
                long verify = SSL_get_verify_result(c.ssl.get());
                if (settings_.check_certificate && verify != X509_V_OK)
                    return onError(c, Fault::fatal,
                                   std::string("certificate not trusted: ") +
                                       X509_verify_cert_error_string(verify));
                std::string text = TlsErrorText();
                return onError(c, Fault::transient,
                               "TLS handshake failed" + (text.empty() ? "" : ": " + text));
            }
            case Conn::kHead: {
                if (c.ssl) {
                    char chunk[kHeadRead];
                    size_t got = 0;
                    int r = SSL_read_ex(c.ssl.get(), chunk, sizeof(chunk), &got);
                    if (r != 1) {
                        int err = SSL_get_error(c.ssl.get(), 0);
                        if (err == SSL_ERROR_WANT_READ)
                            return readMore(c);
                        std::string text = TlsErrorText();
                        return onError(c, Fault::transient,
                                       c.head.empty() ? "connection closed before the response"
                                                      : "TLS read failed: " + text);
                    }
                    c.head.append(chunk, got);
                } else {
                    char chunk[kInBuffer];
                    ssize_t n = plainRecv(c, chunk, sizeof(chunk));
                    if (n == -1)
                        return readMore(c);
                    if (n == 0)
                        return onError(c, Fault::transient,
                                       "connection closed before the response");
                    if (n < 0)
                        return onError(c, Fault::transient, Errno("receive failed", errno));
                    c.head.append(chunk, size_t(n));
                }
                size_t used = 0;
                auto p = c.resp.parse(c.head, used);
                if (p == HttpHead::kIncomplete)
                    continue;
                if (p == HttpHead::kMalformed)
                    return onError(c, Fault::transient, "malformed response");
                c.lastActivity = Clock::now();
                std::string rest = c.head.substr(used);
                // The head's buffer (a whole record's worth) is not kept through the body.
                std::string().swap(c.head);
                if (!handleHead(c, std::move(rest)))
                    return;
                continue;
            }
            case Conn::kBody: {
                size_t want = kBodyBuffer - c.bodyFill;
                want = size_t(std::min<int64_t>(int64_t(want), c.runLeft()));
                if (c.bodyRemaining >= 0)
                    want = size_t(std::min<int64_t>(int64_t(want), c.bodyRemaining));
                int64_t allowance = rateAllowance();
                if (allowance <= 0)
                    return readMore(c);
                want = size_t(std::min<int64_t>(int64_t(want), allowance));
                size_t got = 0;
                if (c.ssl) {
                    int r = SSL_read_ex(c.ssl.get(), bodyBuf_.data() + c.bodyFill, want, &got);
                    if (r != 1) {
                        int err = SSL_get_error(c.ssl.get(), 0);
                        if (err == SSL_ERROR_WANT_READ)
                            return readMore(c);
                        if (c.bodyRemaining < 0 && err == SSL_ERROR_ZERO_RETURN) {
                            endOfResponse(c);  // a body that ends with the connection
                            return;
                        }
                        std::string text = TlsErrorText();
                        return onError(
                            c, Fault::transient,
                            "connection closed mid-body" + (text.empty() ? "" : ": " + text));
                    }
                } else {
                    ssize_t n = plainRecv(c, bodyBuf_.data() + c.bodyFill, want);
                    if (n == -1)
                        return readMore(c);
                    if (n == 0) {
                        if (c.bodyRemaining < 0) {
                            endOfResponse(c);
                            return;
                        }
                        return onError(c, Fault::transient, "connection closed mid-body");
                    }
                    if (n < 0)
                        return onError(c, Fault::transient, Errno("receive failed", errno));
                    got = size_t(n);
                }
                c.bodyFill += got;
                received_ += int64_t(got);
                rateTokens_ -= double(got);
                if (c.bodyRemaining >= 0)
                    c.bodyRemaining -= int64_t(got);
                if (!handleBody(c))
                    return;
                continue;
            }
            default:
                return;
        }
    }
}

bool session::handleHead(Conn& c, std::string leftover) {
    const HttpHead& h = c.resp;
    int status = h.status();
    c.keepAlive = h.keepAlive();
    std::string validator = Validator(h);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const std::string* loc = h.field("location");
        auto next = loc ? ResolveLocation(c.target, *loc) : std::nullopt;
        if (!next) {
            onError(c, Fault::fatal, "redirect without a usable Location");
            return false;
        }
        if (c.target.scheme == "https" && next->scheme == "http") {
            onError(c, Fault::fatal, "redirect from https to http refused");
            return false;
        }
        if (++c.redirects > kMaxRedirects) {
            onError(c, Fault::fatal, "too many redirects");
            return false;
        }
        c.target = *next;
        requestUrl_ = *next;
        finalUrl_ = *next;
        dirty_ = true;
        closeSocket(c);
        connect(c);
        return false;
    }
    c.redirects = 0;
    if (status == 416 && !verified_) {
        // "bytes */N": the first request lay beyond the end of the file.
        const std::string* cr = h.field("content-range");
        int64_t total = -1;
        if (cr != nullptr && cr->rfind("bytes */", 0) == 0)
            total = std::atoll(cr->c_str() + 8);
        if (total == 0 && !pieces_) {
            enterSingle(c, 0, validator);
            return false;
        }
        startOver(c, "the file is shorter than recorded");
        return false;
    }
    if (status == 200) {
        if (h.chunked()) {
            onError(c, Fault::fatal, "chunked transfer coding is not supported");
            return false;
        }
        if (const std::string* enc = h.field("content-encoding");
            enc != nullptr && *enc != "identity") {
            onError(c, Fault::fatal, "unexpected content coding " + *enc);
            return false;
        }
        enterSingle(c, h.contentLength(), validator);
    } else if (status == 206) {
        ContentRange cr;
        if (!h.contentRange(cr) || cr.total < 0) {
            onError(c, Fault::transient, "partial response without a usable Content-Range");
            return false;
        }
        if (!pieces_) {
            // The first answer: the run is what the first request covered.
            int64_t lastByte = std::min(c.reqLast, cr.total - 1);
            sizeKnown(cr.total, validator);
            if (finished_)
                return false;
            int64_t n = lastByte + 1 >= cr.total ? pieces_->pieceCount()
                                                 : (lastByte + 1) / pieces_->pieceSize();
            c.run = pieces_->getRun(std::max<int64_t>(n, 1));
            c.pieceCursor = 0;
            c.runEndByte = pieces_->pieceEnd(c.run.end - 1);
            c.reqLast = std::min(c.reqLast, c.runEndByte - 1);
        } else if (!verified_) {
            if (cr.total != pieces_->fileSize() ||
                (validator != validator_ && !(validator.empty() && validator_.empty()))) {
                startOver(c, "the file changed on the server");
                return false;
            }
        } else if (!validator_.empty() && !validator.empty() && validator != validator_) {
            startOver(c, "the file changed on the server");
            return false;
        }
        int64_t wantLast = std::min(c.reqLast, cr.total - 1);
        int64_t length = h.contentLength();
        if (cr.first != c.reqFirst || cr.last != wantLast || cr.total != pieces_->fileSize() ||
            (length >= 0 && length != cr.last - cr.first + 1)) {
            onError(c, Fault::transient, "wrong Content-Range: " + *h.field("content-range"));
            return false;
        }
        c.bodyOffset = cr.first;
        c.bodyRemaining = cr.last - cr.first + 1;
        c.state = Conn::kBody;
        if (!verified_) {
            verified_ = true;
            for (auto& k : conns_)
                if (k.get() != &c && k->state == Conn::kIdle)
                    assign(*k);
            if (finished_)
                return false;
        }
    } else if (status >= 500 || status == 408 || status == 429) {
        onError(c, Fault::transient, "server answered HTTP " + std::to_string(status));
        return false;
    } else {
        onError(c, Fault::fatal, "server answered HTTP " + std::to_string(status));
        return false;
    }
    if (finished_)
        return false;
    // Body bytes that came with the head.
    if (!leftover.empty()) {
        int64_t room = std::min<int64_t>(int64_t(kBodyBuffer - c.bodyFill), c.runLeft());
        if (c.bodyRemaining >= 0)
            room = std::min(room, c.bodyRemaining);
        if (int64_t(leftover.size()) > room) {
            onError(c, Fault::transient, "more data than the response announced");
            return false;
        }
        std::memcpy(bodyBuf_.data() + c.bodyFill, leftover.data(), leftover.size());
        c.bodyFill += leftover.size();
        received_ += int64_t(leftover.size());
        rateTokens_ -= double(leftover.size());
        if (c.bodyRemaining >= 0)
            c.bodyRemaining -= int64_t(leftover.size());
    }
    return handleBody(c);
}

// After bytes were added to the body buffer: writes out when due and ends the response or
// the run. True when the connection should read on.
bool session::handleBody(Conn& c) {
    bool runDone = c.runLeft() == 0;
    if (c.bodyRemaining == 0 || runDone || kBodyBuffer - c.bodyFill < kFlushRoom) {
        if (!flushBody(c))
            return false;
    }
    if (c.bodyRemaining == 0) {
        endOfResponse(c);
        return false;
    }
    if (runDone) {
        // The rest of this response now belongs to another connection: drop it.
        c.failures = 0;
        closeSocket(c);
        c.run = {};
        assign(c);
        return false;
    }
    return true;
}

bool session::flushBody(Conn& c) {
    size_t done = 0;
    while (done < c.bodyFill) {
        ssize_t n =
            ::pwrite(fd_, bodyBuf_.data() + done, c.bodyFill - done, c.bodyOffset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            c.bodyFill = 0;
            finish(multidl::result::failed, Errno("cannot write the data file", err));
            return false;
        }
        done += size_t(n);
    }
    bytes_ += int64_t(c.bodyFill);
    c.bodyOffset += int64_t(c.bodyFill);
    c.bodyFill = 0;
    if (pieces_ && !stream_) {
        while (c.pieceCursor < c.run.end && pieces_->pieceEnd(c.pieceCursor) <= c.bodyOffset) {
            pieces_->complete(c.pieceCursor++);
            dirty_ = true;
        }
        if (pieces_->allDone() && !finished_) {
            finish(multidl::result::complete, {});
            return false;
        }
    }
    return !finished_;
}

void session::endOfResponse(Conn& c) {
    if (!flushBody(c))
        return;
    if (stream_) {
        // The size was not announced: the file is whatever the connection carried.
        total_ = bytes_.load();
        if (::ftruncate(fd_, bytes_) != 0)
            return finish(multidl::result::failed, Errno("cannot size the data file", errno));
        return finish(multidl::result::complete, {});
    }
    c.failures = 0;
    if (c.pieceCursor < c.run.end)
        pieces_->cancel(c.pieceCursor, c.run.end);
    c.run = {};
    c.open = c.keepAlive;
    if (!c.open)
        closeSocket(c);
    else
        c.state = Conn::kIdle;
    assign(c);
    if (!finished_)
        wakeIdle();
}

void session::closeSocket(Conn& c) {
    ++c.epoch;
    boost::system::error_code ignored;
    if (c.socket.is_open()) {
        c.socket.shutdown(tcp::socket::shutdown_both, ignored);
        c.socket.close(ignored);
    }
    c.timer.cancel();
    c.ssl.reset();
    c.out.clear();
    c.tlsPending.clear();
    c.writing = false;
    c.open = false;
    c.head.clear();
    c.bodyFill = 0;
    c.lowat = 1;
}

void session::giveBack(Conn& c) {
    if (pieces_ && !c.run.empty() && !stream_) {
        if (!single_ && c.pieceCursor < c.run.end) {
            int64_t partial = c.bodyOffset - pieces_->pieceBegin(c.pieceCursor);
            if (partial > 0)
                bytes_ -= partial;
        }
        pieces_->cancel(c.pieceCursor, c.run.end);
    }
    c.run = {};
    c.bodyFill = 0;
}

void session::onError(Conn& c, Fault fault, const std::string& message) {
    if (finished_)
        return;
    giveBack(c);
    closeSocket(c);
    if (fault == Fault::fatal)
        return finish(multidl::result::failed, message);
    setError(message);
    if (++c.failures > kMaxTries) {
        c.state = Conn::kRetired;
        bool alive = std::any_of(conns_.begin(), conns_.end(),
                                 [](const auto& k) { return k->state != Conn::kRetired; });
        if (!alive || !verified_)
            return finish(multidl::result::failed, message);
        wakeIdle();
        return;
    }
    c.state = Conn::kWaiting;
    auto delay = std::chrono::milliseconds(250) * (1 << std::min(c.failures - 1, 4));
    auto self = shared_from_this();
    uint64_t epoch = c.epoch;
    c.timer.expires_after(delay);
    c.timer.async_wait([self, &c, epoch](const boost::system::error_code& ec) {
        if (ec || self->finished_ || c.epoch != epoch)
            return;
        c.state = Conn::kIdle;
        self->assign(c);
    });
    if (verified_)
        wakeIdle();
}

// ---- download-wide -------------------------------------------------------------------

void session::sizeKnown(int64_t total, const std::string& validator) {
    int64_t pieceSize = settings_.piece_size > 0 ? settings_.piece_size : AutoPieceSize(total);
    pieces_.emplace(total, pieceSize);
    validator_ = validator;
    total_ = total;
    bytes_ = 0;
    dirty_ = true;
    // The partial file has its final size at once, without holes being filled in.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, total) != 0)
        return finish(multidl::result::failed, Errno("cannot size the data file", errno));
    if (!isTmpfs_ && total > 0 && ::fallocate(fd_, 0, 0, total) != 0 && errno == ENOSPC)
        return finish(multidl::result::failed, Errno("cannot size the data file", ENOSPC));
}

void session::startOver(Conn& c, const std::string& why) {
    if (++restarts_ > kMaxRestarts)
        return finish(multidl::result::failed, why);
    for (auto& k : conns_) {
        closeSocket(*k);
        k->run = {};
        if (k->state != Conn::kRetired)
            k->state = Conn::kIdle;
    }
    pieces_.reset();
    record_.reset();
    verified_ = false;
    single_ = stream_ = false;
    validator_.clear();
    total_ = -1;
    bytes_ = 0;
    if (::ftruncate(fd_, 0) != 0)
        return finish(multidl::result::failed, Errno("cannot size the data file", errno));
    conns_[0]->state = Conn::kIdle;
    conns_[0]->failures = 0;
    assign(*conns_[0]);
    (void)c;
}

void session::enterSingle(Conn& c, int64_t total, const std::string& validator) {
    // The server sends the whole file on this connection: the others have nothing to do.
    for (auto& k : conns_) {
        if (k.get() == &c)
            continue;
        closeSocket(*k);
        k->run = {};
        if (k->state != Conn::kRetired)
            k->state = Conn::kIdle;
    }
    single_ = true;
    verified_ = true;
    c.state = Conn::kBody;
    c.bodyOffset = 0;
    c.bodyFill = 0;
    c.bodyRemaining = total;
    if (total < 0) {
        stream_ = true;
        pieces_.reset();
        total_ = -1;
        bytes_ = 0;
        validator_ = validator;
        c.run = {};
        c.runEndByte = -1;
        if (::ftruncate(fd_, 0) != 0)
            return finish(multidl::result::failed, Errno("cannot size the data file", errno));
        return;
    }
    if (!pieces_ || pieces_->fileSize() != total || validator != validator_) {
        sizeKnown(total, validator);
        if (finished_)
            return;
    } else {
        pieces_->reset();
        bytes_ = 0;
    }
    c.run = pieces_->getRun(pieces_->pieceCount());
    c.pieceCursor = 0;
    c.runEndByte = total;
    if (pieces_->allDone())
        finish(multidl::result::complete, {});
}

void session::finish(multidl::result r, const std::string& message) {
    if (finished_ || !began_)
        return;
    if (r != multidl::result::complete) {
        // Keep what has arrived: it is written out and counted in the record.
        for (auto& k : conns_) {
            if (k->state != Conn::kBody || k->bodyFill == 0 || fd_ < 0)
                continue;
            size_t done = 0;
            while (done < k->bodyFill) {
                ssize_t n = ::pwrite(fd_, bodyBuf_.data() + done, k->bodyFill - done,
                                     k->bodyOffset + int64_t(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            bytes_ += int64_t(done);
            k->bodyOffset += int64_t(done);
            k->bodyFill = 0;
            if (pieces_ && !stream_)
                while (k->pieceCursor < k->run.end &&
                       pieces_->pieceEnd(k->pieceCursor) <= k->bodyOffset) {
                    pieces_->complete(k->pieceCursor++);
                    dirty_ = true;
                }
        }
        if (pieces_ && !stream_ && pieces_->allDone() && r == multidl::result::stopped)
            r = multidl::result::complete;
    }
    finished_ = true;
    for (auto& k : conns_) {
        closeSocket(*k);
        k->timer.cancel();
    }
    ticker_.cancel();
    resolver_.cancel();
    saver_.wait();
    if (r != multidl::result::complete && pieces_ && !stream_ && dirty_ && verified_ &&
        !settings_.meta_file.empty())
        SaveRecordNow(fd_, settings_.meta_file, encodeRecord());
    if (r == multidl::result::failed)
        setError(message);
    rate_ = 0;
    inUse_ = 0;
    result_ = int(r);
}

void session::tick() {
    if (finished_)
        return;
    auto now = Clock::now();
    double dt = std::chrono::duration<double>(now - lastTick_).count();
    if (dt > 0) {
        double inst = double(received_ - lastTickReceived_) / dt;
        smoothRate_ = smoothRate_ == 0 ? inst : 0.7 * smoothRate_ + 0.3 * inst;
        rate_ = int(std::min<double>(smoothRate_, std::numeric_limits<int>::max()));
    }
    lastTick_ = now;
    lastTickReceived_ = received_;
    inUse_ =
        int(std::count_if(conns_.begin(), conns_.end(), [](const auto& k) { return k->busy(); }));
    auto limit = std::chrono::seconds(settings_.time_out);
    for (auto& k : conns_) {
        if (finished_)
            return;
        if (k->busy() && k->timer.expiry() < now && now - k->lastActivity > limit)
            onError(*k, Fault::transient, "connection timed out");
    }
    if (finished_)
        return;
    saveRecord(false);
    auto self = shared_from_this();
    ticker_.expires_after(kTick);
    ticker_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec)
            self->tick();
    });
}

void session::saveRecord(bool now) {
    if (!pieces_ || stream_ || !dirty_ || !verified_ || settings_.meta_file.empty())
        return;
    dirty_ = false;
    if (now)
        SaveRecordNow(fd_, settings_.meta_file, encodeRecord());
    else
        saver_.submit(fd_, settings_.meta_file, encodeRecord());
}

std::string session::encodeRecord() const {
    ResumeRecord rec;
    rec.bitfield = pieces_->bitfield();
    rec.fileSize = pieces_->fileSize();
    rec.finalUrl = finalUrl_.str();
    rec.pieceNum = pieces_->pieceCount();
    rec.pieceSize = pieces_->pieceSize();
    rec.url = url_;
    rec.validator = validator_;
    return rec.encode();
}

}  // namespace multidl
