/*
 * Runs one HTTP/1.1 request over a fresh connection per hop and hands back the answer's head and
 * body. Send checks and stores the request, and SendOnce connects, tunnels through a proxy if
 * needed, starts TLS and writes. ReceiveHead then reads the head, works out how the body is framed
 * and repeats SendOnce while redirects are followed. QueryAvailable and Read deliver the body
 * afterwards. They share the receive buffer in_ with its read position inPos_, and left_, the
 * bytes still due in the current body or chunk.
 */
#include "platform/net/HttpEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>  // getenv

#include "platform/net/Stream.h"

namespace netkit {

namespace {

// Checked just while the end of the head is still missing, so a head can pass this size by part of
// the last read.
constexpr size_t kMaxHeadBytes = 256 * 1024;
// Bounds a single chunk-size or trailer line, not the chunk data.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && NameEquals(text.substr(0, prefix.size()), prefix);
}

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A header value or request target must not be able to end its line early.
bool HasLineBreak(std::string_view s) {
    // The length is given because the set contains a NUL, which would otherwise end the literal.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Lines are cut at the line feed, so a CR may still hang on the right end.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string HostForHeader(const Endpoint& e) {
    std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
    // The port is left out when it is the scheme's default: a secure endpoint on 443 gives "h", on
    // 8443 "h:8443".
    if (e.port != (e.secure ? 443 : 80))
        host += ":" + std::to_string(e.port);
    return host;
}

// "host[:port]" or "[v6]:port" into host and port; false when malformed.
bool SplitAuthority(std::string_view authority, uint16_t defaultPort, std::string& host,
                    uint16_t& port) {
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    port = defaultPort;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            portText = rest.substr(1);
        }
    } else {
        // An IPv6 address needs brackets: "fe80::1" without them splits into host "fe80" and port
        // text ":1", which the digit test refuses. "h:" has an empty port text and keeps the
        // default port.
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (!portText.empty()) {
        unsigned long value = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Testing after each digit keeps the value below 655360, so a long run of digits
            // cannot overflow it.
            if (value > 65535)
                return false;
        }
        if (value == 0)
            return false;
        port = static_cast<uint16_t>(value);
    }
    return !host.empty();
}

std::string Env(const char* name) {
    // An unset variable and an empty one look the same to callers.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Tells whether the host is on a no-proxy list of entries parted by commas or blanks. An entry
// matches the host itself and its subdomains, and "*" matches any host.
bool Bypassed(std::string_view list, const std::string& host) {
    std::string h;
    std::transform(host.begin(), host.end(), std::back_inserter(h), Lower);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find_first_of(", \t", pos);
        std::string_view entry = list.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? list.size() : end + 1;
        if (entry == "*")
            return true;
        // "*.example.com" and ".example.com" are reduced to "example.com", so they match the bare
        // domain as well.
        if (entry.substr(0, 2) == "*.")
            entry.remove_prefix(2);
        else if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        // Exactly one colon means a port, which is dropped and plays no part in the match; an IPv6
        // address has more colons and stays whole.
        if (std::count(entry.begin(), entry.end(), ':') == 1)
            entry = entry.substr(0, entry.find(':'));
        if (entry.empty())
            continue;
        std::string e;
        std::transform(entry.begin(), entry.end(), std::back_inserter(e), Lower);
        // The character before the suffix must be a dot: for the entry "example.com",
        // "a.example.com" matches and "myexample.com" does not.
        if (h == e || (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
                       h[h.size() - e.size() - 1] == '.'))
            return true;
    }
    return false;
}

}  // namespace

std::string EscapeTarget(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // "%" passes unchanged, so a target that is already escaped is not escaped twice; a space
        // becomes "%20".
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool NameEquals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b for as long as a lasts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::optional<std::string> ResponseHead::Find(std::string_view name) const {
    // The first line of that name wins; later ones have to be read from headers directly.
    for (const auto& [n, v] : headers)
        if (NameEquals(n, name))
            return v;
    return std::nullopt;
}

// Has three outcomes: nothing means connect directly, an endpoint with a host means use that
// proxy, and an endpoint with an empty host means the setting is unusable. SendOnce turns the last
// into CannotConnect, so a bad proxy setting does not quietly become a direct connection.
std::optional<Endpoint> ProxyFor(const ProxySetting& setting, const Endpoint& target) {
    std::string value, bypass;
    switch (setting.mode) {
        case ProxySetting::Mode::Direct:
            return std::nullopt;
        case ProxySetting::Mode::Named:
            value = setting.named;
            bypass = setting.bypass;
            break;
        case ProxySetting::Mode::Environment:
            // Only the lower-case http_proxy: the upper-case one can be set by a web server's
            // request (CGI's HTTP_PROXY), as curl also reasons.
            value = target.secure ? Env("https_proxy") : Env("http_proxy");
            if (value.empty() && target.secure)
                value = Env("HTTPS_PROXY");
            bypass = Env("no_proxy");
            if (bypass.empty())
                bypass = Env("NO_PROXY");
            break;
    }
    if (value.empty() || Bypassed(bypass, target.host))
        return std::nullopt;
    std::string_view v = value;
    Endpoint proxy;
    if (StartsWithNoCase(v, "http://")) {
        v.remove_prefix(7);
    } else if (v.find("://") != std::string_view::npos) {
        return proxy;  // a scheme we do not speak to a proxy: an empty host fails the connect
    }
    // A trailing path is dropped, so "p:3128/" gives host "p" and port 3128; without a port, 80 is
    // used.
    v = v.substr(0, v.find('/'));
    if (!SplitAuthority(v, 80, proxy.host, proxy.port))
        proxy.host.clear();
    return proxy;
}

bool IsProxyConfigured() {
    // Looks at the same proxy variables as ProxyFor but not at no_proxy, so a given host may still
    // be reached directly.
    return !Env("https_proxy").empty() || !Env("HTTPS_PROXY").empty() || !Env("http_proxy").empty();
}

Transaction::Transaction() = default;
Transaction::~Transaction() = default;

// Returns false so that a caller can record the fault and leave in one statement.
bool Transaction::Fail(Fault fault) {
    fault_ = fault;
    return false;
}

bool Transaction::Send(const Endpoint& endpoint, RequestPlan request, const Options& options) {
    // The checks come before anything is stored, so a refused request leaves the earlier endpoint
    // and request in place. A space in the target would split the request line in the wrong place.
    if (!IsToken(request.verb) || request.target.empty() || HasLineBreak(request.target) ||
        request.target.find(' ') != std::string::npos || endpoint.host.empty() ||
        HasLineBreak(endpoint.host) || HasLineBreak(request.userAgent))
        return Fail(Fault::InvalidArgument);
    for (const auto& [name, value] : request.headers)
        if (!IsToken(name) || HasLineBreak(value))
            return Fail(Fault::InvalidArgument);
    endpoint_ = endpoint;
    request_ = std::move(request);
    options_ = options;
    // Reset here and not in SendOnce, so that the count runs over the whole chain of redirects.
    redirects_ = 0;
    return SendOnce();
}

// Makes one exchange's sending half from endpoint_ and request_, for the first request and again
// after each followed redirect. The old connection, buffered bytes and head are dropped first, so
// nothing of an earlier answer can be read as part of the next.
bool Transaction::SendOnce() {
    stream_.reset();
    in_.clear();
    inPos_ = 0;
    head_ = {};
    sent_ = false;
    // Worked out anew for each hop, since a redirect may change the host or the scheme and with
    // them the proxy.
    auto proxy = ProxyFor(options_.proxy, endpoint_);
    const Endpoint& hop = proxy ? *proxy : endpoint_;
    if (hop.host.empty())
        return Fail(Fault::CannotConnect);
    Fault fault = Fault::None;
    stream_ = Stream::Connect(hop.host, hop.port, options_.timeouts, fault);
    if (!stream_)
        return Fail(fault);
    if (proxy && endpoint_.secure) {
        // The tunnel request names the port even when it is the default, unlike the Host header of
        // the request proper.
        std::string authority = endpoint_.host.find(':') != std::string::npos
                                    ? "[" + endpoint_.host + "]"
                                    : endpoint_.host;
        authority += ":" + std::to_string(endpoint_.port);
        std::string connect =
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        if (!stream_->Write(connect, fault))
            return Fail(fault);
        // The proxy answers in plain text, so its head has to be read before TLS starts on the
        // same connection.
        if (!ReadHeadOnce())
            return false;
        if (head_.status < 200 || head_.status > 299)
            return Fail(Fault::CannotConnect);
        // Anything the proxy sent past its answer would belong to nobody.
        in_.clear();
        inPos_ = 0;
        // Status 0 marks that no answer is at hand; QueryAvailable refuses to run until
        // ReceiveHead has read the real one.
        head_ = {};
    }
    // The handshake is given the target's host, not the proxy's, because the tunnel ends at the
    // target.
    if (endpoint_.secure && !stream_->StartTls(endpoint_.host, fault))
        return Fail(fault);

    std::string text = request_.verb + " ";
    if (proxy && !endpoint_.secure)
        text += "http://" + HostForHeader(endpoint_);
    text += request_.target + " HTTP/1.1\r\n";
    bool hasAgent = false;
    for (const auto& [name, value] : request_.headers) {
        if (NameEquals(name, "Host") || NameEquals(name, "Content-Length") ||
            NameEquals(name, "Transfer-Encoding"))
            continue;  // the framing and the host are the engine's to state
        hasAgent = hasAgent || NameEquals(name, "User-Agent");
        text += name + ": " + value + "\r\n";
    }
    text += "Host: " + HostForHeader(endpoint_) + "\r\n";
    if (!hasAgent && !request_.userAgent.empty())
        text += "User-Agent: " + request_.userAgent + "\r\n";
    // An empty POST, PUT or PATCH still states a length of 0, so the server need not guess whether
    // a body follows.
    if (!request_.body.empty() || request_.verb == "POST" || request_.verb == "PUT" ||
        request_.verb == "PATCH")
        text += "Content-Length: " + std::to_string(request_.body.size()) + "\r\n";
    text += "\r\n";
    if (!stream_->Write(text, fault) || !stream_->Write(request_.body, fault))
        return Fail(fault);
    sent_ = true;
    return true;
}

// Appends up to one chunk from the stream to the buffer. Returns the byte count, 0 at the end of
// the stream or a negative number on failure with the fault set. It may move the unread bytes to
// the front and change inPos, so positions found earlier do not hold after a call.
static long FillFrom(Stream& stream, std::string& in, size_t& inPos, Fault& fault) {
    if (inPos == in.size()) {
        in.clear();
        // Used-up bytes are erased once they exceed a chunk, which spares moving the rest of the
        // buffer on each small read.
        inPos = 0;
    } else if (inPos > kReadChunk) {
        in.erase(0, inPos);
        inPos = 0;
    }
    size_t old = in.size();
    in.resize(old + kReadChunk);
    long n = stream.Read(in.data() + old, kReadChunk, fault);
    // The buffer was grown before the read; this cuts it back to what arrived, or to its old size
    // on end or failure.
    in.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    return n;
}

// For callers in the middle of a head or a chunk line, where the end of the stream is a fault.
// QueryAvailable calls FillFrom itself for body data, because there a close can be the normal end.
bool Transaction::FillBuffer() {
    Fault fault = Fault::None;
    long n = FillFrom(*stream_, in_, inPos_, fault);
    if (n < 0)
        return Fail(fault);
    if (n == 0)
        return Fail(Fault::ConnectionError);
    return true;
}

// Reads up to the empty line, parses the block into head_ and leaves inPos_ at the first byte
// after it. SendOnce uses it for the proxy's answer and ReceiveHead for the server's.
bool Transaction::ReadHeadOnce() {
    for (;;) {
        // Find the empty line that ends the block (CR LF or a bare LF).
        size_t end = std::string::npos, bodyStart = 0;
        // In "A: b\r\n\r\n" the line feed after "b" is followed by CR LF, so the body starts three
        // bytes after it. The size tests let a terminator that is split between two reads wait for
        // more data.
        for (size_t i = in_.find('\n', inPos_); i != std::string::npos; i = in_.find('\n', i + 1)) {
            if (i + 1 < in_.size() && in_[i + 1] == '\n') {
                end = i;
                bodyStart = i + 2;
                break;
            }
            if (i + 2 < in_.size() && in_[i + 1] == '\r' && in_[i + 2] == '\n') {
                end = i;
                bodyStart = i + 3;
                break;
            }
        }
        if (end == std::string::npos) {
            if (Buffered() > kMaxHeadBytes)
                return Fail(Fault::InvalidResponse);
            size_t had = Buffered();
            // A close before the first byte stays a connection error; a close partway through a
            // head is an invalid response.
            if (!FillBuffer())
                return Fail(fault_ == Fault::ConnectionError && had > 0 ? Fault::InvalidResponse
                                                                        : fault_);
            continue;
        }
        head_ = {};
        head_.raw = in_.substr(inPos_, bodyStart - inPos_);
        inPos_ = bodyStart;
        std::string_view block(head_.raw);
        size_t lineEnd = block.find('\n');
        std::string status = Trim(block.substr(0, lineEnd));
        // The fixed places are those of "HTTP/1.1 200 OK": version in 0 to 7, a space at 8, digits
        // at 9 to 11, and a space at 12 if a reason follows from 13. The reason may be missing
        // altogether.
        if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[8] != ' ' ||
            !std::isdigit(static_cast<unsigned char>(status[9])) ||
            !std::isdigit(static_cast<unsigned char>(status[10])) ||
            !std::isdigit(static_cast<unsigned char>(status[11])) ||
            (status.size() > 12 && status[12] != ' '))
            return Fail(Fault::InvalidResponse);
        head_.version = status.substr(0, 8);
        head_.status = std::atoi(status.substr(9, 3).c_str());
        head_.reason = status.size() > 13 ? status.substr(13) : "";
        while (lineEnd != std::string_view::npos) {
            size_t start = lineEnd + 1;
            lineEnd = block.find('\n', start);
            std::string line(block.substr(start, lineEnd == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : lineEnd - start));
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            // A line that starts with a blank continues the value before it, joined by one space:
            // "A: b" followed by "  c" gives "b c".
            if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
                head_.headers.back().second += " " + Trim(line);
                continue;
            }
            size_t colon = line.find(':');
            // The token test also refuses a blank between the name and the colon.
            if (colon == std::string::npos || !IsToken(line.substr(0, colon)))
                return Fail(Fault::InvalidResponse);
            head_.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
        // Interim answers (100 Continue and the like) precede the real one.
        if (head_.status >= 100 && head_.status < 200 && head_.status != 101)
            continue;
        return true;
    }
}

// Decides where the body ends, in order of precedence: answers that have no body, then chunked
// coding, then Content-Length, and otherwise the close of the connection.
bool Transaction::PrepareBody() {
    framing_ = Framing::None;
    left_ = 0;
    chunkTrailerDone_ = false;
    bodyDone_ = false;
    int s = head_.status;
    // An answer to HEAD may state a length for a body that is not sent, so this comes before the
    // headers are looked at.
    if (request_.verb == "HEAD" || (s >= 100 && s < 200) || s == 204 || s == 304) {
        bodyDone_ = true;
        return true;
    }
    if (auto te = head_.Find("Transfer-Encoding")) {
        std::string lower;
        std::transform(te->begin(), te->end(), std::back_inserter(lower), Lower);
        if (lower.find("chunked") != std::string::npos) {
            framing_ = Framing::Chunked;
            chunkTrailerDone_ = true;  // no chunk data yet whose line end is owed
            return true;
        }
    }
    std::optional<uint64_t> length;
    for (const auto& [name, value] : head_.headers) {
        if (!NameEquals(name, "Content-Length"))
            continue;
        // Eighteen digits fit in 64 bits, so strtoull cannot overflow.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return Fail(Fault::InvalidResponse);
        uint64_t v = std::strtoull(value.c_str(), nullptr, 10);
        // Two different lengths leave the message's end unknowable.
        if (length && *length != v)
            return Fail(Fault::InvalidResponse);
        length = v;
    }
    if (length) {
        framing_ = Framing::Length;
        left_ = *length;
        // An empty body is finished at once; otherwise the first read would wait for bytes that do
        // not come.
        bodyDone_ = left_ == 0;
    } else {
        framing_ = Framing::UntilClose;
    }
    return true;
}

bool Transaction::ReceiveHead() {
    if (!sent_ || !stream_)
        return Fail(Fault::InvalidArgument);
    for (;;) {
        // The body is prepared before the redirect is considered, because an unfollowed redirect
        // goes to the caller with its body, and because FollowRedirect may change the verb that
        // PrepareBody looks at.
        if (!ReadHeadOnce() || !PrepareBody())
            return false;
        bool followed = false;
        if (!FollowRedirect(followed))
            return false;
        if (!followed)
            return true;
        // The redirect's own body is not read; SendOnce drops the connection with it.
        if (!SendOnce())
            return false;
    }
}

// Returns false just for a fault. True with followed unset leaves the redirect answer to the
// caller; true with it set means endpoint_ and request_ now describe the next hop.
bool Transaction::FollowRedirect(bool& followed) {
    followed = false;
    int s = head_.status;
    if (!options_.followRedirects || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308))
        return true;
    auto location = head_.Find("Location");
    if (!location || location->empty())
        return true;
    // Starting from the current endpoint lets a relative location keep host and port, and a
    // "//host" one keep the scheme.
    Endpoint next = endpoint_;
    std::string target;
    std::string_view loc = *location;
    if (StartsWithNoCase(loc, "http://") || StartsWithNoCase(loc, "https://") ||
        loc.substr(0, 2) == "//") {
        if (loc.substr(0, 2) != "//") {
            next.secure = StartsWithNoCase(loc, "https://");
            loc.remove_prefix(next.secure ? 8 : 7);
        } else {
            loc.remove_prefix(2);
        }
        size_t slash = loc.find_first_of("/?#");
        if (!SplitAuthority(loc.substr(0, slash), next.secure ? 443 : 80, next.host, next.port))
            return Fail(Fault::RedirectFailed);
        target = slash == std::string_view::npos ? "/" : std::string(loc.substr(slash));
        if (target.front() != '/')
            target.insert(0, "/");
    } else if (loc.find("://") != std::string_view::npos) {
        return true;  // another scheme: hand the answer to the caller as it is
    } else if (loc.front() == '/') {
        target = loc;
    } else {
        // The query goes first because it may contain slashes of its own: "/a/b?p=x/y" with "c"
        // gives "/a/c".
        std::string base = request_.target.substr(0, request_.target.find('?'));
        target = base.substr(0, base.rfind('/') + 1) + std::string(loc);
    }
    // The fragment is not sent to a server, so it is cut before escaping.
    target = EscapeTarget(target.substr(0, target.find('#')));
    // Never from a protected exchange to a plain one: the answer goes back unfollowed.
    if (endpoint_.secure && !next.secure)
        return true;
    // With a limit of 3, the fourth redirect fails.
    if (++redirects_ > options_.maxRedirects)
        return Fail(Fault::RedirectFailed);
    // 303 turns any verb but HEAD into GET, and 301 and 302 do so for POST; 307 and 308 repeat
    // verb and body. Content-Type goes along with the body it described.
    if ((s == 303 && request_.verb != "HEAD") ||
        ((s == 301 || s == 302) && request_.verb == "POST")) {
        request_.verb = "GET";
        request_.body.clear();
        std::erase_if(request_.headers,
                      [](const Header& h) { return NameEquals(h.first, "Content-Type"); });
    }
    endpoint_ = next;
    request_.target = target;
    followed = true;
    return true;
}

// Reports how many body bytes Read can take from the buffer, reading from the stream when it is
// empty. True with 0 means the body has ended. It consumes chunk framing but no body bytes, so
// repeated calls are harmless.
bool Transaction::QueryAvailable(size_t& available) {
    available = 0;
    if (!stream_ || head_.status == 0)
        return Fail(Fault::InvalidArgument);
    for (;;) {
        if (bodyDone_)
            return true;
        // For "4\r\nWiki\r\n0\r\n\r\n" the first pass reads size 4. Once Read has taken "Wiki",
        // left_ is 0 again: the owed line end is consumed, then size 0 and the empty line that
        // closes the body.
        if (framing_ == Framing::Chunked && left_ == 0) {
            // Between chunks: the line end owed by the last chunk, then the next size line.
            auto takeLine = [&](std::string& line) -> bool {
                size_t nl;
                // The search starts over from inPos_ after each fill, since FillBuffer may have
                // moved the bytes.
                while ((nl = in_.find('\n', inPos_)) == std::string::npos) {
                    if (Buffered() > kMaxLineBytes)
                        return Fail(Fault::InvalidResponse);
                    if (!FillBuffer())
                        return false;
                }
                line = in_.substr(inPos_, nl - inPos_);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                inPos_ = nl + 1;
                return true;
            };
            std::string line;
            if (!chunkTrailerDone_) {
                if (!takeLine(line))
                    return false;
                if (!line.empty())
                    return Fail(Fault::InvalidResponse);
                chunkTrailerDone_ = true;
            }
            if (!takeLine(line))
                return false;
            // Chunk extensions after ";" are ignored: "1a;x=y" is a chunk of 26 bytes.
            std::string size = Trim(line.substr(0, line.find(';')));
            // Fifteen hex digits take 60 bits, so the value fits left_.
            if (size.empty() || size.size() > 15 ||
                !std::all_of(size.begin(), size.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                return Fail(Fault::InvalidResponse);
            left_ = std::strtoull(size.c_str(), nullptr, 16);
            if (left_ == 0) {
                do {
                    if (!takeLine(line))
                        return false;
                } while (!line.empty());  // trailer lines end with an empty one
                bodyDone_ = true;
                return true;
            }
            chunkTrailerDone_ = false;
            continue;
        }
        if (Buffered() > 0) {
            available = Buffered();
            // What lies beyond left_ in the buffer is not data of this body or chunk and must not
            // be counted.
            if (framing_ != Framing::UntilClose)
                available = static_cast<size_t>(std::min<uint64_t>(available, left_));
            return true;
        }
        Fault fault = Fault::None;
        long n = FillFrom(*stream_, in_, inPos_, fault);
        if (n < 0)
            return Fail(fault);
        if (n == 0) {
            if (framing_ != Framing::UntilClose)
                return Fail(Fault::ConnectionError);  // the body ended before its length
            // The next pass sees the flag and returns with 0 available.
            bodyDone_ = true;
        }
    }
}

// Hands over up to size bytes and may give fewer. True with got at 0 means the end of the body,
// unless size was 0.
bool Transaction::Read(char* buffer, size_t size, size_t& got) {
    got = 0;
    if (size == 0)
        return true;
    // Large reads go straight from the connection to the caller.
    if (stream_ && head_.status != 0 && !bodyDone_ && Buffered() == 0 && size >= kReadChunk / 4 &&
        (framing_ == Framing::UntilClose || left_ > 0)) {
        // Never asks for more than left_, so the next chunk's framing does not land in the
        // caller's buffer.
        size_t want = framing_ == Framing::UntilClose
                          ? size
                          : static_cast<size_t>(std::min<uint64_t>(size, left_));
        Fault fault = Fault::None;
        long n = stream_->Read(buffer, want, fault);
        if (n < 0)
            return Fail(fault);
        if (n == 0) {
            if (framing_ != Framing::UntilClose)
                return Fail(Fault::ConnectionError);
            bodyDone_ = true;
            return true;
        }
        got = static_cast<size_t>(n);
    } else {
        size_t available = 0;
        if (!QueryAvailable(available))
            return false;
        got = std::min(size, available);
        std::copy_n(in_.data() + inPos_, got, buffer);
        inPos_ += got;
    }
    // left_ is unused when the body runs until the close, and subtracting would wrap it below
    // zero. In a chunked body 0 ends just the chunk, so bodyDone_ is left to the zero-size chunk
    // in QueryAvailable.
    if (framing_ != Framing::UntilClose) {
        left_ -= got;
        if (left_ == 0 && framing_ == Framing::Length)
            bodyDone_ = true;
    }
    return true;
}

}  // namespace netkit
