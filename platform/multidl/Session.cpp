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
#include <charconv>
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
std::string Validator(const wire::ResponseHead& h) {
    if (const std::string* e = h.Find("etag");
        e != nullptr && !e->empty() && e->rfind("W/", 0) != 0)
        return *e;
    if (const std::string* m = h.Find("last-modified"); m != nullptr)
        return *m;
    return {};
}

std::string Field(const wire::ResponseHead& h, std::string_view name) {
    const std::string* v = h.Find(name);
    return v == nullptr ? std::string() : *v;
}

bool AcceptsRanges(const wire::ResponseHead& h) {
    const std::string* v = h.Find("accept-ranges");
    return v != nullptr && *v == "bytes";
}

// The record at `path` when it is no larger than `cap` bytes; nothing when it is missing,
// unreadable or larger.
std::optional<std::string> ReadBounded(const std::string& path, int64_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= cap) {
        std::string text(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        text.resize(got);
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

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

bool ParseNumber(std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 18)
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0;
}

bool HasControlOrSpace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::optional<wire::Url> ForEngine(std::optional<wire::Url> u) {
    if (u && u->path.empty())
        u->path = "/";
    return u;
}

}  // namespace

bool ParseContentRange(std::string_view s, ContentRange& out) {
    if (s.substr(0, 6) != "bytes ")
        return false;
    s.remove_prefix(6);
    size_t dash = s.find('-'), slash = s.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    ContentRange r;
    if (!ParseNumber(s.substr(0, dash), r.first) ||
        !ParseNumber(s.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
        return false;
    std::string_view total = s.substr(slash + 1);
    if (total == "*")
        r.total = -1;
    else if (!ParseNumber(total, r.total) || r.total <= r.last)
        return false;
    out = r;
    return true;
}

std::optional<wire::Url> ParseEngineUrl(std::string_view text) {
    if (HasControlOrSpace(text))
        return std::nullopt;
    return ForEngine(wire::ParseHttpUrl(text));
}

std::optional<wire::Url> ResolveEngineLocation(const wire::Url& base, std::string_view location) {
    if (location.empty() || HasControlOrSpace(location))
        return std::nullopt;
    return ForEngine(wire::ResolveLocation(base, location));
}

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
    wire::ResponseParser parser;
    wire::Url target;
    int redirects = 0;
    bool probe = false;
    bool keepAlive = true;
    bool chunked = false;      // the body's chunked coding is undone as it arrives
    std::string chunkCarry;    // an unfinished chunk line, to come first in the next decode
    bool ranged = false;       // the request asked for a range
    bool ifRange = false;      // ... under If-Range
    Clock::time_point headBy;  // the response head is due by then
    int failures = 0;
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
    auto url = ParseEngineUrl(url_);
    if (!url)
        throw std::runtime_error("not an http or https URL: " + url_);
    // The record keeps the URL, and credentials do not belong in it.
    if (!url->userInfo.empty())
        throw std::runtime_error("URLs with user information are refused");
    requestUrl_ = *url;
    settings_.connections = std::clamp(settings_.connections, 1, 64);
    settings_.pieces_per_request = std::max(settings_.pieces_per_request, 1);
    if (settings_.time_out <= 0)
        settings_.time_out = 11;
    if (settings_.head_time_out <= 0)
        settings_.head_time_out = 30;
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

    struct stat st {};
    if (!settings_.meta_file.empty() && ::fstat(fd_, &st) == 0) {
        // No valid record of this partial file is larger than this; a larger one is not read.
        int64_t cap = ResumeRecord::largestSize(
            st.st_size, settings_.piece_size > 0 ? settings_.piece_size : kSmallestAutoPiece);
        try {
            std::optional<ResumeRecord> rec;
            if (auto text = ReadBounded(settings_.meta_file, cap))
                rec = ResumeRecord::decode(*text);
            bool trusted = rec && rec->url == url_ && st.st_size == rec->fileSize &&
                           (settings_.piece_size <= 0 || settings_.piece_size == rec->pieceSize);
            if (trusted) {
                pieces_.emplace(rec->fileSize, rec->pieceSize);
                pieces_->loadBitfield(rec->bitfield);
                record_ = rec;
                validator_ = rec->validator;
                etag_ = rec->etag;
                lastModified_ = rec->lastModified;
                total_ = rec->fileSize;
                bytes_ = pieces_->doneBytes();
                if (settings_.use_recorded_url)
                    if (auto recorded = ParseEngineUrl(rec->finalUrl);
                        recorded && recorded->userInfo.empty())
                        requestUrl_ = *recorded;
            }
        } catch (const std::bad_alloc&) {
            // A record too large for this machine is no record.
            record_.reset();
            pieces_.reset();
            validator_.clear();
            etag_.clear();
            lastModified_.clear();
            total_ = -1;
            bytes_ = 0;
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
    if (single_ || stream_)
        return takeWhole(c);
    if (!pieces_)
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
                              : k->pieceCursor;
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

// One connection at a time carries the rest of the file. It asks for it from where the file
// stopped when the server takes ranges; otherwise the answer brings the file from its start.
bool session::takeWhole(Conn& c) {
    for (auto& k : conns_)
        if (k.get() != &c && (k->busy() || k->state == Conn::kWaiting))
            return false;
    c.reqFirst = c.reqLast = -1;
    c.bodyOffset = 0;
    if (stream_) {
        if (rangesOk_ && bytes_ > 0)
            c.reqFirst = c.bodyOffset = bytes_;
        return true;
    }
    Run r = pieces_->getRun(pieces_->pieceCount());
    if (r.empty())
        return false;
    c.run = r;
    c.pieceCursor = r.first;
    c.runEndByte = pieces_->pieceEnd(r.end - 1);
    if (rangesOk_ && r.first > 0) {
        c.reqFirst = c.bodyOffset = pieces_->pieceBegin(r.first);
        if (c.runEndByte < pieces_->fileSize())
            c.reqLast = c.runEndByte - 1;
    }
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
    c.headBy = Clock::now() + std::chrono::seconds(settings_.head_time_out);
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
    std::string port = std::to_string(proxied ? settings_.proxy.port : c.target.EffectivePort());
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
    c.lastActivity = Clock::now();
    c.origin = Origin(c.target);
    if (settings_.proxy.type == proxy_type::http) {
        std::string authority = c.target.host + ":" + std::to_string(c.target.EffectivePort());
        if (c.target.IsIpv6())
            authority = "[" + c.target.host + "]:" + std::to_string(c.target.EffectivePort());
        std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!settings_.proxy.username.empty())
            req += "Proxy-Authorization: Basic " +
                   Base64(settings_.proxy.username + ":" + settings_.proxy.password) + "\r\n";
        req += "\r\n";
        c.state = Conn::kProxying;
        c.head.clear();
        c.parser.Reset(/*noBody=*/true);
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
            return onError(c, Fault::transient, "TLS write failed: " + wire::TlsErrorText());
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
    std::string req = "GET " + c.target.Target() + " HTTP/1.1\r\nHost: " + c.target.HostHeader() +
                      "\r\nUser-Agent: multidl/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n";
    c.ranged = c.reqFirst >= 0;
    c.ifRange = c.ranged && !validator_.empty();
    if (c.ranged) {
        req += "Range: bytes=" + std::to_string(c.reqFirst) + "-" +
               (c.reqLast >= 0 ? std::to_string(c.reqLast) : std::string()) + "\r\n";
        if (c.ifRange)
            req += "If-Range: " + validator_ + "\r\n";
    }
    req += "Connection: keep-alive\r\n\r\n";
    c.state = Conn::kHead;
    c.head.clear();
    c.parser.Reset();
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
                    auto p = c.parser.ReadHead(c.head, used);
                    c.head.erase(0, used);
                    if (p == wire::ResponseParser::Result::More)
                        continue;
                    if (p != wire::ResponseParser::Result::Done ||
                        c.parser.Head().status / 100 != 2)
                        return onError(c, Fault::fatal,
                                       "proxy refused the tunnel (HTTP " +
                                           std::to_string(c.parser.Head().status) + ")");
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
                std::string text = wire::TlsErrorText();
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
                        std::string text = wire::TlsErrorText();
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
                // Interim answers (100 Continue, 103 Early Hints) are passed over.
                auto p = c.parser.ReadHead(c.head, used);
                c.head.erase(0, used);
                if (p == wire::ResponseParser::Result::More)
                    continue;
                if (p != wire::ResponseParser::Result::Done)
                    return onError(c, Fault::transient, "malformed response");
                c.lastActivity = Clock::now();
                std::string rest = std::move(c.head);
                // The head's buffer (a whole record's worth) is not kept through the body.
                std::string().swap(c.head);
                if (!handleHead(c, std::move(rest)))
                    return;
                continue;
            }
            case Conn::kBody: {
                size_t want = kBodyBuffer - c.bodyFill;
                want = size_t(std::min<int64_t>(int64_t(want), c.runLeft()));
                if (c.bodyRemaining >= 0 && !c.chunked)
                    want = size_t(std::min<int64_t>(int64_t(want), c.bodyRemaining));
                int64_t allowance = rateAllowance();
                if (allowance <= 0)
                    return readMore(c);
                want = size_t(std::min<int64_t>(int64_t(want), allowance));
                // An unfinished chunk line goes in front of what arrives next.
                const size_t carry = c.chunkCarry.size();
                if (carry >= want)
                    return onError(c, Fault::transient, "malformed chunked body");
                want -= carry;
                char* dst = bodyBuf_.data() + c.bodyFill + carry;
                size_t got = 0;
                if (c.ssl) {
                    int r = SSL_read_ex(c.ssl.get(), dst, want, &got);
                    if (r != 1) {
                        int err = SSL_get_error(c.ssl.get(), 0);
                        if (err == SSL_ERROR_WANT_READ)
                            return readMore(c);
                        if (c.bodyRemaining < 0 && !c.chunked && err == SSL_ERROR_ZERO_RETURN) {
                            endOfResponse(c);  // a body that ends with the connection
                            return;
                        }
                        std::string text = wire::TlsErrorText();
                        return onError(
                            c, Fault::transient,
                            "connection closed mid-body" + (text.empty() ? "" : ": " + text));
                    }
                } else {
                    ssize_t n = plainRecv(c, dst, want);
                    if (n == -1)
                        return readMore(c);
                    if (n == 0) {
                        if (c.bodyRemaining < 0 && !c.chunked) {
                            endOfResponse(c);
                            return;
                        }
                        return onError(c, Fault::transient, "connection closed mid-body");
                    }
                    if (n < 0)
                        return onError(c, Fault::transient, Errno("receive failed", errno));
                    got = size_t(n);
                }
                std::memcpy(bodyBuf_.data() + c.bodyFill, c.chunkCarry.data(), carry);
                if (!takeBody(c, carry + got) || !handleBody(c))
                    return;
                continue;
            }
            default:
                return;
        }
    }
}

bool session::handleHead(Conn& c, std::string leftover) {
    const wire::ResponseHead& h = c.parser.Head();
    int status = h.status;
    c.keepAlive = c.parser.KeepAlive();
    const bool chunked = c.parser.BodyFraming() == wire::Framing::Chunked;
    const int64_t contentLength = c.parser.BodyFraming() == wire::Framing::Length
                                      ? int64_t(c.parser.ContentLength().value_or(0))
                                  : c.parser.BodyFraming() == wire::Framing::None ? 0
                                                                                  : -1;
    c.chunked = false;
    c.chunkCarry.clear();
    std::string validator = Validator(h);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const std::string* loc = h.Find("location");
        auto next = loc ? ResolveEngineLocation(c.target, *loc) : std::nullopt;
        if (!next) {
            onError(c, Fault::fatal, "redirect without a usable Location");
            return false;
        }
        if (c.target.scheme == "https" && next->scheme == "http") {
            onError(c, Fault::fatal, "redirect from https to http refused");
            return false;
        }
        if (!next->userInfo.empty()) {
            onError(c, Fault::fatal, "redirect to a URL with user information refused");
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
        c.headBy = Clock::now() + std::chrono::seconds(settings_.head_time_out);
        closeSocket(c);
        connect(c);
        return false;
    }
    c.redirects = 0;
    if (status == 416 && !verified_) {
        // "bytes */N": the first request lay beyond the end of the file.
        const std::string* cr = h.Find("content-range");
        int64_t total = -1;
        if (cr != nullptr && cr->rfind("bytes */", 0) == 0)
            total = std::atoll(cr->c_str() + 8);
        if (total == 0 && !pieces_) {
            enterSingle(c, 0, validator);
            keepIdentity(h);
            return false;
        }
        startOver(c, "the file is shorter than recorded");
        return false;
    }
    if (status == 200) {
        if (const std::string* enc = h.Find("content-encoding");
            enc != nullptr && *enc != "identity") {
            onError(c, Fault::fatal, "unexpected content coding " + *enc);
            return false;
        }
        // If-Range failed at a server that takes ranges: the file is another one now.
        if (c.ifRange && AcceptsRanges(h)) {
            startOver(c, "the file changed on the server");
            return false;
        }
        // A server that has just ignored a range it was asked for is not asked again.
        rangesOk_ = AcceptsRanges(h) && !(c.ranged && (single_ || stream_));
        c.chunked = chunked;
        enterSingle(c, contentLength, validator);
        if (finished_)
            return false;
        keepIdentity(h);
    } else if (status == 206) {
        ContentRange cr;
        const std::string* crText = h.Find("content-range");
        if (!crText || !ParseContentRange(*crText, cr) || (cr.total < 0 && !stream_)) {
            onError(c, Fault::transient, "partial response without a usable Content-Range");
            return false;
        }
        c.chunked = chunked;
        int64_t length = c.chunked ? -1 : contentLength;
        int64_t span = cr.last - cr.first + 1;
        if (stream_) {
            // The rest of a file of no announced size, from where it stopped.
            if (cr.first != c.reqFirst || (cr.total >= 0 && cr.last != cr.total - 1) ||
                (length >= 0 && length != span)) {
                onError(c, Fault::transient, "wrong Content-Range: " + Field(h, "content-range"));
                return false;
            }
            if (identityChanged(h)) {
                startOver(c, "the file changed on the server");
                return false;
            }
            rangesOk_ = true;
            c.bodyOffset = cr.first;
            c.bodyRemaining = span;
            c.state = Conn::kBody;
        } else {
            if (!pieces_) {
                // The first answer: the run is what it covers.
                if (cr.first != 0) {
                    onError(c, Fault::transient,
                            "wrong Content-Range: " + Field(h, "content-range"));
                    return false;
                }
                sizeKnown(cr.total, validator);
                if (finished_)
                    return false;
                keepIdentity(h);
                int64_t n = cr.last + 1 >= cr.total ? pieces_->pieceCount()
                                                    : (cr.last + 1) / pieces_->pieceSize();
                c.run = pieces_->getRun(std::max<int64_t>(n, 1));
                c.pieceCursor = 0;
                c.runEndByte = pieces_->pieceEnd(c.run.end - 1);
                c.reqLast = std::min(c.reqLast, c.runEndByte - 1);
            } else if (!verified_) {
                if (cr.total != pieces_->fileSize() ||
                    (validator != validator_ && !(validator.empty() && validator_.empty())) ||
                    identityChanged(h)) {
                    startOver(c, "the file changed on the server");
                    return false;
                }
            } else if ((!validator_.empty() && !validator.empty() && validator != validator_) ||
                       identityChanged(h)) {
                startOver(c, "the file changed on the server");
                return false;
            }
            // The answer may cover less than was asked, or run on to the end of the file: it
            // is taken for what it says, and what it leaves out is planned again. It must start
            // where asked, though, or its bytes would land where nobody wanted them.
            if (cr.first != c.reqFirst || cr.total != pieces_->fileSize() ||
                (length >= 0 && length != span)) {
                onError(c, Fault::transient, "wrong Content-Range: " + Field(h, "content-range"));
                return false;
            }
            rangesOk_ = true;
            keepIdentity(h);
            c.bodyOffset = cr.first;
            c.bodyRemaining = span;
            c.state = Conn::kBody;
            if (!verified_) {
                verified_ = true;
                for (auto& k : conns_)
                    if (k.get() != &c && k->state == Conn::kIdle)
                        assign(*k);
                if (finished_)
                    return false;
            }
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
        if (c.bodyRemaining >= 0 && !c.chunked)
            room = std::min(room, c.bodyRemaining);
        if (int64_t(leftover.size()) > room && !c.chunked) {
            onError(c, Fault::transient, "more data than the response announced");
            return false;
        }
        size_t take = std::min(leftover.size(), size_t(kBodyBuffer - c.bodyFill));
        std::memcpy(bodyBuf_.data() + c.bodyFill, leftover.data(), take);
        if (!takeBody(c, take))
            return false;
        if (take < leftover.size()) {
            onError(c, Fault::transient, "more data than the response announced");
            return false;
        }
    }
    return handleBody(c);
}

// Counts `got` raw bytes just read to the end of the body buffer, undoing the chunked
// coding. False when the connection failed.
bool session::takeBody(Conn& c, size_t got) {
    bool last = false;
    if (c.chunked) {
        size_t out = 0;
        size_t pending = 0;
        auto r = c.parser.DecodeInPlace(bodyBuf_.data() + c.bodyFill, got, out, pending);
        if ((r != wire::ResponseParser::Result::More && r != wire::ResponseParser::Result::Done) ||
            pending > kHeadRead) {
            onError(c, Fault::transient, "malformed chunked body");
            return false;
        }
        last = r == wire::ResponseParser::Result::Done;
        c.chunkCarry.assign(bodyBuf_.data() + c.bodyFill + out, last ? 0 : pending);
        got = out;
        if ((c.bodyRemaining >= 0 && int64_t(got) > c.bodyRemaining) ||
            int64_t(got) > c.runLeft()) {
            onError(c, Fault::transient, "more data than the response announced");
            return false;
        }
    }
    c.bodyFill += got;
    received_ += int64_t(got);
    rateTokens_ -= double(got);
    if (c.bodyRemaining >= 0)
        c.bodyRemaining -= int64_t(got);
    if (last) {
        if (c.bodyRemaining > 0) {
            onError(c, Fault::transient, "chunked body shorter than its range");
            return false;
        }
        c.bodyRemaining = 0;
    }
    return true;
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
    if (int err = writeOut(c); err != 0) {
        finish(multidl::result::failed, Errno("cannot write the data file", err));
        return false;
    }
    if (pieces_ && !stream_ && pieces_->allDone() && !finished_) {
        finish(multidl::result::complete, {});
        return false;
    }
    return !finished_;
}

// Writes the connection's body bytes at their offset and marks the pieces they complete.
// 0, or the errno of a failed write (the bytes are then dropped).
int session::writeOut(Conn& c) {
    size_t done = 0;
    while (done < c.bodyFill) {
        ssize_t n =
            ::pwrite(fd_, bodyBuf_.data() + done, c.bodyFill - done, c.bodyOffset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            c.bodyFill = 0;
            return n < 0 ? errno : ENOSPC;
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
    }
    return 0;
}

// At a stop: takes in what the socket and the TLS layer already hold for this body, so that
// the record counts it.
void session::drainForStop(Conn& c) {
    // A chunked body is one of no announced size, for which no record is kept.
    if (c.state != Conn::kBody || !c.socket.is_open() || c.chunked)
        return;
    c.io.readable = true;
    for (;;) {
        if (writeOut(c) != 0)
            return;
        int64_t want = std::min<int64_t>(int64_t(kBodyBuffer), c.runLeft());
        if (c.bodyRemaining >= 0)
            want = std::min(want, c.bodyRemaining);
        if (want <= 0)
            return;
        size_t got = 0;
        if (c.ssl) {
            if (SSL_read_ex(c.ssl.get(), bodyBuf_.data(), size_t(want), &got) != 1)
                return;
        } else {
            ssize_t n =
                ::recv(c.socket.native_handle(), bodyBuf_.data(), size_t(want), MSG_DONTWAIT);
            if (n <= 0)
                return;
            got = size_t(n);
        }
        bool last = false;
        c.bodyFill = got;
        if (c.bodyRemaining >= 0)
            c.bodyRemaining -= int64_t(got);
        if (last || c.bodyRemaining == 0) {
            writeOut(c);
            return;
        }
    }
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
    c.open = c.keepAlive && !c.chunked;
    if (c.pieceCursor < c.run.end && c.runLeft() > 0) {
        // An answer shorter than asked: the same connection asks for the rest of its run,
        // from the byte where the answer ended (a piece counts only once it is whole).
        c.reqFirst = c.bodyOffset;
        c.reqLast = c.runEndByte < pieces_->fileSize() || !single_ ? c.runEndByte - 1 : -1;
        if (!c.open)
            closeSocket(c);
        return startRequest(c);
    }
    c.run = {};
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
}

void session::giveBack(Conn& c) {
    if (pieces_ && !c.run.empty() && !stream_) {
        if (c.pieceCursor < c.run.end) {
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
        // The connection that carries the whole file has no other to stand in for it.
        if (single_ || stream_)
            return finish(multidl::result::failed, message);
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
    pieces_.reset();
    // The partial file has its final size at once, without holes being filled in.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, total) != 0)
        return finish(multidl::result::failed, Errno("cannot size the data file", errno));
    try {
        pieces_.emplace(total, pieceSize);
    } catch (const std::bad_alloc&) {
        return finish(multidl::result::failed, "the file is too large");
    }
    validator_ = validator;
    etag_.clear();
    lastModified_.clear();
    total_ = total;
    bytes_ = 0;
    dirty_ = true;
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
    etag_.clear();
    lastModified_.clear();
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
        etag_.clear();
        lastModified_.clear();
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
        if (fd_ >= 0)
            for (auto& k : conns_)
                drainForStop(*k);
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
        if (k->busy() && k->state != Conn::kBody && now > k->headBy) {
            onError(*k, Fault::transient,
                    "no response head within " + std::to_string(settings_.head_time_out) + " s");
            continue;
        }
        if (k->busy() && k->timer.expiry() < now && now - k->lastActivity > limit) {
            onError(*k, Fault::transient, "connection timed out");
            continue;
        }
    }
    if (finished_)
        return;
    if (settings_.low_speed_limit > 0 && settings_.low_speed_time > 0) {
        double floor = double(settings_.low_speed_limit);
        if (settings_.download_rate_limit > 0)
            floor = std::min(floor, double(settings_.download_rate_limit) / 2);
        auto window = std::chrono::seconds(settings_.low_speed_time);
        speedSamples_.emplace_back(now, received_);
        while (speedSamples_.size() > 1 && speedSamples_[1].first <= now - window)
            speedSamples_.pop_front();
        const auto& [since, then] = speedSamples_.front();
        if (now - since >= window &&
            double(received_ - then) / std::chrono::duration<double>(now - since).count() < floor)
            return finish(multidl::result::failed,
                          "slower than " + std::to_string(settings_.low_speed_limit) +
                              " bytes/s for " + std::to_string(settings_.low_speed_time) + " s");
    }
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

bool session::identityChanged(const wire::ResponseHead& h) const {
    std::string etag = Field(h, "etag"), modified = Field(h, "last-modified");
    return (!etag_.empty() && !etag.empty() && etag != etag_) ||
           (!lastModified_.empty() && !modified.empty() && modified != lastModified_);
}

void session::keepIdentity(const wire::ResponseHead& h) {
    if (const std::string* e = h.Find("etag"); e != nullptr && !e->empty())
        etag_ = *e;
    if (const std::string* m = h.Find("last-modified"); m != nullptr && !m->empty())
        lastModified_ = *m;
}

std::string session::encodeRecord() const {
    ResumeRecord rec;
    rec.bitfield = pieces_->bitfield();
    rec.fileSize = pieces_->fileSize();
    rec.finalUrl = finalUrl_.ToString();
    rec.pieceNum = pieces_->pieceCount();
    rec.pieceSize = pieces_->pieceSize();
    rec.url = url_;
    rec.validator = validator_;
    rec.etag = etag_;
    rec.lastModified = lastModified_;
    return rec.encode();
}

}  // namespace multidl
