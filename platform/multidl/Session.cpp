#include "platform/multidl/Session.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace multidl {

namespace asio = boost::asio;

namespace {

constexpr size_t kFlushRoom = 48 * 1024;  // write out when less room than this is left
// Blocks of body bytes: one being filled, two for the writer's thread, one to spare.
constexpr int kWriteBlocks = 4;
constexpr int kMaxTries = 5;  // failures in a row before a connection gives up
constexpr int kMaxRedirects = 10;
constexpr int kMaxRestarts = 3;
constexpr auto kTick = std::chrono::milliseconds(250);

bool AcceptsRanges(const wire::ResponseHead& h) {
    const std::string* v = h.Find("accept-ranges");
    return v != nullptr && *v == "bytes";
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body's length as its framing gives it: -1 when it is chunked or ends with the connection.
int64_t FramedLength(const wire::ResponseParser& p) {
    switch (p.BodyFraming()) {
        case wire::Framing::Length:
            return int64_t(p.ContentLength().value_or(0));
        case wire::Framing::None:
            return 0;
        default:
            return -1;
    }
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

session::session(asio::io_context& io, std::string url, settings s)
    : io_(io),
      url_(std::move(url)),
      settings_(std::move(s)),
      keeper_(url_, settings_.meta_file),
      writer_(kBodyBuffer, kWriteBlocks),
      shared_(io, settings_),
      ticker_(io) {}

session::~session() {
    keeper_.wait();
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
    scheduler_ = Scheduler(settings_.piece_size, settings_.pieces_per_request);

    sslCtx_ = MakeClientContext(settings_.check_certificate, settings_.ca_file);
    shared_.tls = sslCtx_.get();

    fd_ = ::open(settings_.data_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error(Errno(("cannot open " + settings_.data_file).c_str(), errno));
    struct statfs fs {};
    isTmpfs_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;

    readRecord();
    keeper_.setFinalUrl(requestUrl_.ToString());
}

// The record of this partial file, when it is one a resume may trust.
void session::readRecord() {
    struct stat st {};
    if (settings_.meta_file.empty() || ::fstat(fd_, &st) != 0)
        return;
    try {
        if (auto rec = keeper_.readTrusted(st.st_size, settings_.piece_size)) {
            PieceMap& pieces = scheduler_.plan(rec->fileSize, rec->pieceSize);
            pieces.loadBitfield(rec->bitfield);
            total_ = rec->fileSize;
            bytes_ = pieces.doneBytes();
            if (settings_.use_recorded_url)
                if (auto recorded = ParseEngineUrl(rec->finalUrl);
                    recorded && recorded->userInfo.empty())
                    requestUrl_ = *recorded;
        }
    } catch (const std::bad_alloc&) {
        // A record too large for this machine is no record.
        scheduler_.forget();
        keeper_.forget();
        total_ = -1;
        bytes_ = 0;
    }
}

void session::begin() {
    began_ = true;
    lastTick_ = Clock::now();
    shared_.rate.start(settings_.download_rate_limit);
    result_ = int(multidl::result::running);
    scheduler_.addLanes(settings_.connections);
    ConnectionEvents& events = *this;
    for (int i = 0; i < settings_.connections; ++i)
        conns_.push_back(std::make_unique<Connection>(io_, scheduler_.lane(i), shared_, events));
    shared_.body = writer_.block();
    if (const PieceMap* p = scheduler_.pieces(); p && p->allDone()) {
        auto self = shared_from_this();
        asio::post(io_, [self] { self->finish(multidl::result::complete, {}); });
        return;
    }
    assign(*conns_[0]);
    // The others connect and shake hands while the first answer is awaited, so that they
    // can ask at once when it comes.
    if (!verified_)
        for (size_t i = 1; i < conns_.size(); ++i)
            conns_[i]->warmUp(requestUrl_);
    scheduleTick();
}

void session::requestStop() {
    auto self = shared_from_this();
    // finish() closes sockets and touches every connection, so it is left to the event loop
    // instead of running on the caller's thread.
    asio::post(io_, [self] { self->finish(multidl::result::stopped, {}); });
}

void session::closeFiles() {
    keeper_.wait();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- handing out work ----------------------------------------------------------------

Scheduler::Mode session::mode() const {
    return {verified_,
            single_,
            stream_,
            rangesOk_,
            bytes_.load(),
            std::chrono::duration<double>(shared_.roundTrip).count(),
            requestUrl_.scheme == "https"};
}

void session::assign(Connection& c) {
    if (finished_ || c.state() == Connection::kRetired)
        return;
    c.lane.ready = c.openTo(requestUrl_);
    const Scheduler::Mode m = mode();
    if (!scheduler_.takeWork(c.lane, m)) {
        if (Lane* slow = scheduler_.takeOver(c.lane, m)) {
            cutShort(*conns_[size_t(slow->index)]);
            return c.start(requestUrl_);
        }
        // An open connection stays for work that may be handed over at the end.
        if (c.socket.is_open() && (!c.open || single_ || stream_))
            c.close();
        c.setState(Connection::kIdle);
        return;
    }
    c.start(requestUrl_);
}

void session::handOver(Connection& c) {
    c.lane.ready = c.openTo(requestUrl_);
    if (Lane* slow = scheduler_.takeOver(c.lane, mode())) {
        cutShort(*conns_[size_t(slow->index)]);
        c.start(requestUrl_);
    }
}

void session::dropWork(Connection& c) {
    c.close();
    scheduler_.dropNext(c.lane);
    c.lane.run = {};
}

void session::cutShort(Connection& c) {
    dropWork(c);
    c.setState(Connection::kIdle);
    // Not from inside the assignment that took its piece.
    auto self = shared_from_this();
    asio::post(io_, [self, &c] {
        if (!self->finished_ && c.state() == Connection::kIdle)
            self->assign(c);
    });
}

void session::onWarm(Connection& c) {
    if (verified_)
        assign(c);
}

void session::wakeIdle() {
    for (auto& k : conns_) {
        if (finished_)
            return;
        if (k->state() == Connection::kIdle)
            assign(*k);
    }
}

void session::giveBack(Connection& c) {
    bytes_ -= scheduler_.giveBack(c.lane, stream_);
}

void session::idleOthers(const Connection* keep) {
    for (auto& k : conns_) {
        if (k.get() == keep)
            continue;
        dropWork(*k);
        if (k->state() != Connection::kRetired)
            k->setState(Connection::kIdle);
    }
}

// ---- the answers ---------------------------------------------------------------------

bool session::onHead(Connection& c) {
    const wire::ResponseHead& h = c.parser.Head();
    const int status = h.status;
    const std::string validator = Validator(h);
    if (IsRedirect(status)) {
        onRedirect(c, h);
        return false;
    }
    c.redirects = 0;
    if (status == 416 && !verified_) {
        onUnsatisfiable(c, h, validator);
        return false;
    }
    if (status == 200)
        return onWhole(c, h, validator);
    if (status == 206)
        return onPartial(c, h, validator);
    const bool transient = status >= 500 || status == 408 || status == 429;
    onError(c, transient ? Fault::transient : Fault::fatal,
            "server answered HTTP " + std::to_string(status));
    return false;
}

void session::onRedirect(Connection& c, const wire::ResponseHead& h) {
    const std::string* loc = h.Find("location");
    auto next = loc ? ResolveEngineLocation(c.target, *loc) : std::nullopt;
    if (!next)
        return onError(c, Fault::fatal, "redirect without a usable Location");
    if (c.target.scheme == "https" && next->scheme == "http")
        return onError(c, Fault::fatal, "redirect from https to http refused");
    if (!next->userInfo.empty())
        return onError(c, Fault::fatal, "redirect to a URL with user information refused");
    if (++c.redirects > kMaxRedirects)
        return onError(c, Fault::fatal, "too many redirects");
    requestUrl_ = *next;
    keeper_.setFinalUrl(next->ToString());
    keeper_.markDirty();
    c.redirectTo(*next);
}

// "bytes */N": the first request lay beyond the end of the file.
void session::onUnsatisfiable(Connection& c, const wire::ResponseHead& h,
                              const std::string& validator) {
    const std::string* cr = h.Find("content-range");
    int64_t total = -1;
    if (cr != nullptr && cr->rfind("bytes */", 0) == 0)
        total = std::atoll(cr->c_str() + 8);
    if (total == 0 && !scheduler_.pieces()) {
        enterSingle(c, 0, validator);
        keeper_.keepIdentity(h);
        return;
    }
    startOver("the file is shorter than recorded");
}

bool session::onWhole(Connection& c, const wire::ResponseHead& h, const std::string& validator) {
    if (const std::string* enc = h.Find("content-encoding"); enc != nullptr && *enc != "identity") {
        onError(c, Fault::fatal, "unexpected content coding " + *enc);
        return false;
    }
    // If-Range failed at a server that takes ranges: the file is another one now.
    if (c.ifRange && AcceptsRanges(h)) {
        startOver("the file changed on the server");
        return false;
    }
    // A server that has just ignored a range it was asked for is not asked again.
    rangesOk_ = AcceptsRanges(h) && !(c.ranged && (single_ || stream_));
    c.chunked = c.parser.BodyFraming() == wire::Framing::Chunked;
    enterSingle(c, FramedLength(c.parser), validator);
    if (finished_)
        return false;
    keeper_.keepIdentity(h);
    return true;
}

bool session::onPartial(Connection& c, const wire::ResponseHead& h, const std::string& validator) {
    ContentRange cr;
    const std::string* crText = h.Find("content-range");
    if (!crText || !ParseContentRange(*crText, cr) || (cr.total < 0 && !stream_)) {
        onError(c, Fault::transient, "partial response without a usable Content-Range");
        return false;
    }
    c.chunked = c.parser.BodyFraming() == wire::Framing::Chunked;
    int64_t length = c.chunked ? -1 : FramedLength(c.parser);
    if (stream_)
        return onStreamRest(c, h, cr, *crText, length);
    return onRange(c, h, cr, *crText, length, validator);
}

// The rest of a file of no announced size, from where it stopped.
bool session::onStreamRest(Connection& c, const wire::ResponseHead& h, const ContentRange& cr,
                           const std::string& crText, int64_t length) {
    int64_t span = cr.last - cr.first + 1;
    if (cr.first != c.lane.reqFirst || (cr.total >= 0 && cr.last != cr.total - 1) ||
        (length >= 0 && length != span)) {
        onError(c, Fault::transient, "wrong Content-Range: " + crText);
        return false;
    }
    if (keeper_.identityChanged(h)) {
        startOver("the file changed on the server");
        return false;
    }
    rangesOk_ = true;
    receive(c, cr.first, span);
    return true;
}

bool session::onRange(Connection& c, const wire::ResponseHead& h, const ContentRange& cr,
                      const std::string& crText, int64_t length, const std::string& validator) {
    if (!scheduler_.pieces()) {
        // The first answer: the run is what it covers.
        if (cr.first != 0) {
            onError(c, Fault::transient, "wrong Content-Range: " + crText);
            return false;
        }
        sizeKnown(cr.total, validator);
        if (finished_)
            return false;
        keeper_.keepIdentity(h);
        scheduler_.takeAnswered(c.lane, cr.last);
    } else if (!sameFile(h, cr, validator)) {
        return false;
    }
    // The answer may cover less than was asked, or run on to the end of the file: it is
    // taken for what it says, and what it leaves out is planned again. It must start where
    // asked, though, or its bytes would land where nobody wanted them.
    int64_t span = cr.last - cr.first + 1;
    if (cr.first != c.lane.reqFirst || cr.total != scheduler_.pieces()->fileSize() ||
        (length >= 0 && length != span)) {
        onError(c, Fault::transient, "wrong Content-Range: " + crText);
        return false;
    }
    rangesOk_ = true;
    keeper_.keepIdentity(h);
    receive(c, cr.first, span);
    if (!verified_) {
        verified_ = true;
        for (auto& k : conns_)
            if (k.get() != &c && k->state() == Connection::kIdle)
                assign(*k);
        if (finished_)
            return false;
    }
    return true;
}

bool session::sameFile(const wire::ResponseHead& h, const ContentRange& cr,
                       const std::string& validator) {
    const std::string& known = keeper_.validator();
    // Before the first answer the recorded size and validator must match; after it, only
    // validators both sides have.
    bool changed = verified_ ? !known.empty() && !validator.empty() && validator != known
                             : cr.total != scheduler_.pieces()->fileSize() || validator != known;
    if (changed || keeper_.identityChanged(h)) {
        startOver("the file changed on the server");
        return false;
    }
    return true;
}

void session::receive(Connection& c, int64_t offset, int64_t length) {
    c.lane.bodyOffset = offset;
    c.bodyRemaining = length;
    c.setState(Connection::kBody);
}

// After bytes were added to the body buffer: writes out when due and ends the response or
// the run.
bool session::onBody(Connection& c) {
    bool runDone = c.lane.runLeft() == 0;
    if (c.bodyRemaining == 0 || runDone || kBodyBuffer - c.lane.bodyFill < kFlushRoom) {
        if (!flushBody(c))
            return false;
    }
    if (c.bodyRemaining == 0) {
        onEnd(c);
        return false;
    }
    if (runDone) {
        // The rest of this response now belongs to another connection: drop it.
        c.failures = 0;
        dropWork(c);
        assign(c);
        return false;
    }
    sendNextEarly(c);
    return !finished_;
}

// A connection that asks for its next range only after the last byte of this one sits idle
// for a round trip each time; sent about a round trip early (twice that, for the server's
// own pause and the rate's noise), the next answer follows without a gap. This is looked at
// once per read: at the latest when one more read like the last would end the body.
void session::sendNextEarly(Connection& c) {
    Lane& l = c.lane;
    constexpr double kAhead = 2;
    const double roundTrip = std::chrono::duration<double>(shared_.roundTrip).count();
    if (!pipelining_ || !l.next.empty() || !verified_ || single_ || stream_ || !c.keepAlive ||
        c.chunked || c.bodyRemaining <= 0 || c.bodyRemaining != l.runLeft() ||
        double(c.bodyRemaining) > std::max(l.rate * roundTrip * kAhead, double(c.lastRead)))
        return;
    if (scheduler_.takeNext(l, mode()))
        c.sendNext();
}

void session::onEnd(Connection& c) {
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
    scheduler_.answered(c.lane, Clock::now());
    const bool rest = scheduler_.askRest(c.lane, single_);
    if (!c.lane.next.empty()) {
        if (c.open && !rest) {
            // The next request's answer comes next on this connection.
            c.open = false;
            scheduler_.promoteNext(c.lane);
            return c.readNext();
        }
        // The connection closes, or must ask for the rest of this run first: the answer to
        // the next request, already on its way, is not waited for.
        scheduler_.dropNext(c.lane);
        c.close();
    }
    // An answer shorter than asked: the same connection asks for the rest of its run.
    if (rest) {
        if (!c.open)
            c.close();
        return c.start(requestUrl_);
    }
    c.lane.run = {};
    if (!c.open)
        c.close();
    else
        c.setState(Connection::kIdle);
    assign(c);
    if (!finished_)
        wakeIdle();
}

void session::onError(Connection& c, Fault fault, const std::string& message) {
    if (finished_)
        return;
    const bool warm = c.warm();
    if (c.early() && c.state() == Connection::kHead)
        pipelining_ = false;
    giveBack(c);
    c.close();
    if (warm) {
        // Nothing was asked on it: it connects again as any other when work comes, and a
        // fault that stays is met there.
        c.setState(Connection::kIdle);
        if (verified_)
            assign(c);
        return;
    }
    if (fault == Fault::fatal)
        return finish(multidl::result::failed, message);
    setError(message);
    if (++c.failures > kMaxTries) {
        c.setState(Connection::kRetired);
        // The connection that carries the whole file has no other to stand in for it.
        if (single_ || stream_)
            return finish(multidl::result::failed, message);
        bool alive = std::any_of(conns_.begin(), conns_.end(),
                                 [](const auto& k) { return k->state() != Connection::kRetired; });
        if (!alive || !verified_)
            return finish(multidl::result::failed, message);
        wakeIdle();
        return;
    }
    c.setState(Connection::kWaiting);
    auto delay = std::chrono::milliseconds(250) * (1 << std::min(c.failures - 1, 4));
    auto self = shared_from_this();
    uint64_t epoch = c.epoch;
    c.timer.expires_after(delay);
    c.timer.async_wait([self, &c, epoch](const boost::system::error_code& ec) {
        if (ec || self->finished_ || c.epoch != epoch)
            return;
        c.setState(Connection::kIdle);
        self->assign(c);
    });
    if (verified_)
        wakeIdle();
}

// ---- the data file -------------------------------------------------------------------

bool session::flushBody(Connection& c) {
    int err = 0;
    if (scheduler_.pieces() && !stream_ && !single_ && !finished_) {
        queueOut(c);
        err = applyWrites();
    } else {
        err = writeOut(c);
    }
    if (err != 0) {
        finish(multidl::result::failed, Errno("cannot write the data file", err));
        return false;
    }
    if (const PieceMap* p = scheduler_.pieces(); p && !stream_ && p->allDone() && !finished_) {
        finish(multidl::result::complete, {});
        return false;
    }
    return !finished_;
}

// Writes the connection's body bytes at their offset and marks the pieces they complete.
// 0, or the errno of a failed write (the bytes are then dropped).
int session::writeOut(Connection& c) {
    Lane& l = c.lane;
    if (int err = WriteAt(fd_, shared_.body, l.bodyFill, l.bodyOffset); err != 0) {
        l.bodyFill = 0;
        return err;
    }
    bytes_ += int64_t(l.bodyFill);
    l.bodyOffset += int64_t(l.bodyFill);
    l.bodyFill = 0;
    if (scheduler_.pieces() && !stream_ && scheduler_.completeWritten(l))
        keeper_.markDirty();
    return 0;
}

void session::queueOut(Connection& c) {
    Lane& l = c.lane;
    if (l.bodyFill == 0)
        return;
    const int64_t at = l.bodyOffset;
    l.bodyOffset += int64_t(l.bodyFill);
    Run whole = scheduler_.passWritten(l);
    writer_.submit(fd_, at, l.bodyFill, whole.first, whole.end);
    l.bodyFill = 0;
    shared_.body = writer_.block();
    // Near the end the last write may be what the download waits for: it says so itself.
    if (scheduler_.pieces()->missingCount() == 0)
        writer_.wakeWhenIdle([weak = weak_from_this(), &io = io_] {
            asio::post(io, [weak] {
                if (auto self = weak.lock())
                    self->settleWrites();
            });
        });
}

int session::applyWrites() {
    int error = 0;
    bool any = false;
    for (const FileWriter::Done& d : writer_.takeDone()) {
        if (d.error != 0) {
            error = error != 0 ? error : d.error;
            continue;
        }
        bytes_ += int64_t(d.length);
        scheduler_.complete({d.firstPiece, d.endPiece});
        any = any || d.endPiece > d.firstPiece;
    }
    if (any)
        keeper_.markDirty();
    return error;
}

void session::settleWrites() {
    if (finished_)
        return;
    if (int err = applyWrites(); err != 0)
        return finish(multidl::result::failed, Errno("cannot write the data file", err));
    if (const PieceMap* p = scheduler_.pieces(); p && !stream_ && p->allDone())
        finish(multidl::result::complete, {});
}

void session::settleAll() {
    writer_.drain();
    applyWrites();
}

// ---- download-wide -------------------------------------------------------------------

void session::sizeKnown(int64_t total, const std::string& validator) {
    int64_t pieceSize = settings_.piece_size > 0 ? settings_.piece_size : AutoPieceSize(total);
    settleAll();
    scheduler_.forget();
    // The partial file has its final size at once, without holes being filled in.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, total) != 0)
        return finish(multidl::result::failed, Errno("cannot size the data file", errno));
    try {
        scheduler_.plan(total, pieceSize);
    } catch (const std::bad_alloc&) {
        return finish(multidl::result::failed, "the file is too large");
    }
    keeper_.newFile(validator);
    total_ = total;
    bytes_ = 0;
    keeper_.markDirty();
    if (!isTmpfs_ && total > 0 && ::fallocate(fd_, 0, 0, total) != 0 && errno == ENOSPC)
        return finish(multidl::result::failed, Errno("cannot size the data file", ENOSPC));
}

void session::startOver(const std::string& why) {
    if (++restarts_ > kMaxRestarts)
        return finish(multidl::result::failed, why);
    settleAll();
    idleOthers(nullptr);
    scheduler_.forget();
    verified_ = false;
    single_ = stream_ = false;
    keeper_.forget();
    total_ = -1;
    bytes_ = 0;
    if (::ftruncate(fd_, 0) != 0)
        return finish(multidl::result::failed, Errno("cannot size the data file", errno));
    conns_[0]->setState(Connection::kIdle);
    conns_[0]->failures = 0;
    assign(*conns_[0]);
}

void session::enterSingle(Connection& c, int64_t total, const std::string& validator) {
    // The server sends the whole file on this connection: the others have nothing to do.
    settleAll();
    idleOthers(&c);
    single_ = true;
    verified_ = true;
    c.lane.bodyFill = 0;
    receive(c, 0, total);
    if (total < 0) {
        stream_ = true;
        scheduler_.forget();
        keeper_.newFile(validator);
        total_ = -1;
        bytes_ = 0;
        c.lane.run = {};
        c.lane.runEndByte = -1;
        if (::ftruncate(fd_, 0) != 0)
            return finish(multidl::result::failed, Errno("cannot size the data file", errno));
        return;
    }
    PieceMap* p = scheduler_.pieces();
    if (!p || p->fileSize() != total || validator != keeper_.validator()) {
        sizeKnown(total, validator);
        if (finished_)
            return;
    } else {
        p->reset();
        bytes_ = 0;
    }
    scheduler_.takeAll(c.lane);
    if (scheduler_.pieces()->allDone())
        finish(multidl::result::complete, {});
}

void session::finish(multidl::result r, std::string message) {
    if (finished_ || !began_)
        return;
    const PieceMap* p = scheduler_.pieces();
    // What the writer holds goes into the file and counts before anything else ends.
    writer_.stop();
    int err = applyWrites();
    if (err != 0 && r != multidl::result::failed) {
        r = multidl::result::failed;
        message = Errno("cannot write the data file", err);
    }
    if (r != multidl::result::complete) {
        // Keep what has arrived: it is written out and counted in the record.
        if (fd_ >= 0)
            for (auto& k : conns_)
                k->drain([this, &k] { return writeOut(*k); });
        if (p && !stream_ && p->allDone() && r == multidl::result::stopped)
            r = multidl::result::complete;
    }
    finished_ = true;
    for (auto& k : conns_) {
        k->close();
        k->timer.cancel();
    }
    ticker_.cancel();
    shared_.resolver.cancel();
    keeper_.wait();
    if (r != multidl::result::complete && p && !stream_ && verified_)
        keeper_.save(fd_, *p, /*now=*/true);
    if (r == multidl::result::failed)
        setError(message);
    rate_ = 0;
    inUse_ = 0;
    result_ = int(r);
}

void session::scheduleTick() {
    auto self = shared_from_this();
    ticker_.expires_after(kTick);
    ticker_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec)
            self->tick();
    });
}

void session::tick() {
    if (finished_)
        return;
    settleWrites();
    if (finished_)
        return;
    writer_.kick();
    auto now = Clock::now();
    measureRate(now);
    inUse_ =
        int(std::count_if(conns_.begin(), conns_.end(), [](const auto& k) { return k->busy(); }));
    auto silence = std::chrono::seconds(settings_.time_out);
    for (auto& k : conns_) {
        if (finished_)
            return;
        if (auto why = k->overdue(now, silence))
            onError(*k, Fault::transient, *why);
    }
    if (finished_)
        return;
    if (verified_ && !single_ && !stream_ && scheduler_.pieces()) {
        scheduler_.replan(mode());
        // With the queue empty, rates that have changed may now make a hand-over pay. (A
        // steal waits until a connection runs out of work: each cuts a response, and what
        // the server had sent of it is lost.)
        if (scheduler_.pieces()->missingCount() == 0)
            for (auto& k : conns_)
                if (k->state() == Connection::kIdle)
                    handOver(*k);
        if (finished_)
            return;
    }
    if (auto why = tooSlow(now))
        return finish(multidl::result::failed, *why);
    saveRecord();
    scheduleTick();
}

void session::measureRate(Clock::time_point now) {
    const int64_t received = shared_.rate.received();
    double dt = std::chrono::duration<double>(now - lastTick_).count();
    scheduler_.measure(dt);
    if (dt > 0) {
        double inst = double(received - lastTickReceived_) / dt;
        smoothRate_ = smoothRate_ == 0 ? inst : 0.7 * smoothRate_ + 0.3 * inst;
        rate_ = int(std::min<double>(smoothRate_, std::numeric_limits<int>::max()));
    }
    lastTick_ = now;
    lastTickReceived_ = received;
}

std::optional<std::string> session::tooSlow(Clock::time_point now) {
    if (settings_.low_speed_limit <= 0 || settings_.low_speed_time <= 0)
        return std::nullopt;
    const int64_t received = shared_.rate.received();
    double floor = double(settings_.low_speed_limit);
    if (settings_.download_rate_limit > 0)
        floor = std::min(floor, double(settings_.download_rate_limit) / 2);
    auto window = std::chrono::seconds(settings_.low_speed_time);
    speedSamples_.emplace_back(now, received);
    while (speedSamples_.size() > 1 && speedSamples_[1].first <= now - window)
        speedSamples_.pop_front();
    const auto& [since, then] = speedSamples_.front();
    if (now - since >= window &&
        double(received - then) / std::chrono::duration<double>(now - since).count() < floor)
        return "slower than " + std::to_string(settings_.low_speed_limit) + " bytes/s for " +
               std::to_string(settings_.low_speed_time) + " s";
    return std::nullopt;
}

void session::saveRecord() {
    if (const PieceMap* p = scheduler_.pieces(); p && !stream_ && verified_)
        keeper_.save(fd_, *p, /*now=*/false);
}

}  // namespace multidl
