#include "platform/net/HttpEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>  // getenv

#include "platform/net/Stream.h"
#include "platform/wire/Url.h"

namespace netkit {

namespace {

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

// The endpoint and a request target as one URL, the base of a redirect's Location.
wire::Url UrlOf(const Endpoint& e, std::string_view target) {
    // Behind an authority, so that a target that starts with "//" stays a path.
    wire::Url u = wire::ParseReference("http://h" + std::string(target)).value_or(wire::Url{});
    u.scheme = e.secure ? "https" : "http";
    u.hasAuthority = true;
    u.userInfo.clear();
    u.host = e.host;
    u.port = std::to_string(e.port);
    return u;
}

std::string HostForHeader(const Endpoint& e) {
    return UrlOf(e, "/").HostHeader();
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

bool NameEquals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b for as long as a lasts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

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
    if (auto u = wire::ParseHttpUrl("http://" + std::string(v.substr(0, v.find('/'))))) {
        proxy.host = u->host;
        proxy.port = u->EffectivePort();
    }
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

bool Transaction::SendOnce() {
    stream_.reset();
    in_.clear();
    inPos_ = 0;
    readyLen_ = 0;
    bodyDone_ = false;
    parser_.Reset();
    timer_ = ResponseTimer(options_.timeouts.receiveMs, options_.lowSpeed);
    sent_ = false;
    auto proxy = ProxyFor(options_.proxy, endpoint_);
    const Endpoint& hop = proxy ? *proxy : endpoint_;
    if (hop.host.empty())
        return Fail(Fault::CannotConnect);
    Fault fault = Fault::None;
    stream_ = Stream::Connect(hop.host, hop.port, options_.timeouts, fault);
    if (!stream_)
        return Fail(fault);
    if (proxy && endpoint_.secure) {
        std::string authority = endpoint_.host.find(':') != std::string::npos
                                    ? "[" + endpoint_.host + "]"
                                    : endpoint_.host;
        authority += ":" + std::to_string(endpoint_.port);
        std::string connect =
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        if (!stream_->Write(connect, fault))
            return Fail(fault);
        if (!ReadHeadOnce(true))
            return false;
        if (parser_.Head().status < 200 || parser_.Head().status > 299)
            return Fail(Fault::CannotConnect);
        // Anything the proxy sent past its answer would belong to nobody.
        in_.clear();
        inPos_ = 0;
        parser_.Reset();
    }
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
    if (!request_.body.empty() || request_.verb == "POST" || request_.verb == "PUT" ||
        request_.verb == "PATCH")
        text += "Content-Length: " + std::to_string(request_.body.size()) + "\r\n";
    text += "\r\n";
    if (!stream_->Write(text, fault) || !stream_->Write(request_.body, fault))
        return Fail(fault);
    sent_ = true;
    return true;
}

long Transaction::Receive(char* buffer, size_t size) {
    for (;;) {
        Fault fault = Fault::None;
        long n = stream_->Read(buffer, size, timer_.NextWait(), fault);
        if (n == 0)
            return 0;
        bool again = false;
        if (!timer_.Count(n > 0 ? static_cast<size_t>(n) : 0, n < 0 && fault == Fault::Timeout,
                          again)) {
            fault_ = Fault::Timeout;
            return -1;
        }
        if (again)
            continue;
        if (n < 0)
            fault_ = fault;
        return n;
    }
}

long Transaction::Fill() {
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    } else if (inPos_ > kReadChunk) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    long n = Receive(in_.data() + old, kReadChunk);
    in_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    return n;
}

bool Transaction::FillBuffer() {
    long n = Fill();
    if (n < 0)
        return false;
    if (n == 0)
        return Fail(Fault::ConnectionError);
    return true;
}

bool Transaction::ReadHeadOnce(bool noBody) {
    parser_.Reset(noBody);
    timer_.StartHead();
    for (;;) {
        size_t used = 0;
        auto r = parser_.ReadHead(std::string_view(in_).substr(inPos_), used);
        inPos_ += used;
        switch (r) {
            case wire::ResponseParser::Result::Done:
                timer_.StartBody();
                return true;
            case wire::ResponseParser::Result::More:
                break;
            default:
                return Fail(Fault::InvalidResponse);
        }
        size_t had = Buffered();
        if (!FillBuffer())
            return Fail(fault_ == Fault::ConnectionError && had > 0 ? Fault::InvalidResponse
                                                                    : fault_);
    }
}

bool Transaction::ReceiveHead() {
    if (!sent_ || !stream_)
        return Fail(Fault::InvalidArgument);
    for (;;) {
        readyLen_ = 0;
        if (!ReadHeadOnce(request_.verb == "HEAD"))
            return false;
        bodyDone_ = parser_.Complete();
        bool followed = false;
        if (!FollowRedirect(followed))
            return false;
        if (!followed)
            return true;
        if (!SendOnce())
            return false;
    }
}

bool Transaction::FollowRedirect(bool& followed) {
    followed = false;
    int s = parser_.Head().status;
    if (!options_.followRedirects || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308))
        return true;
    const std::string* location = parser_.Head().Find("Location");
    if (!location || location->empty())
        return true;
    auto reference = wire::ParseReference(*location);
    if (!reference)
        return Fail(Fault::RedirectFailed);
    if (!reference->scheme.empty() && reference->scheme != "http" && reference->scheme != "https")
        return true;  // another scheme: hand the answer to the caller as it is
    wire::Url next = wire::Resolve(UrlOf(endpoint_, request_.target), *reference);
    if (!next.hasAuthority || next.host.empty() || next.EffectivePort() == 0)
        return Fail(Fault::RedirectFailed);
    Endpoint to{next.host, next.EffectivePort(), next.IsSecure()};
    // Never from a protected exchange to a plain one: the answer goes back unfollowed.
    if (endpoint_.secure && !to.secure)
        return true;
    if (++redirects_ > options_.maxRedirects)
        return Fail(Fault::RedirectFailed);
    if ((s == 303 && request_.verb != "HEAD") ||
        ((s == 301 || s == 302) && request_.verb == "POST")) {
        request_.verb = "GET";
        request_.body.clear();
        std::erase_if(request_.headers,
                      [](const Header& h) { return NameEquals(h.first, "Content-Type"); });
    }
    endpoint_ = to;
    request_.target = next.Target();
    followed = true;
    return true;
}

bool Transaction::QueryAvailable(size_t& available) {
    available = 0;
    if (!stream_ || !parser_.HeadDone())
        return Fail(Fault::InvalidArgument);
    for (;;) {
        if (readyLen_ > 0) {
            available = readyLen_;
            return true;
        }
        if (bodyDone_)
            return true;
        size_t used = 0;
        std::string_view body;
        auto r = parser_.ReadBody(std::string_view(in_).substr(inPos_), used, body);
        if (!body.empty()) {
            readyPos_ = static_cast<size_t>(body.data() - in_.data());
            readyLen_ = body.size();
        }
        inPos_ += used;
        if (r == wire::ResponseParser::Result::Done) {
            bodyDone_ = true;
            continue;
        }
        if (r != wire::ResponseParser::Result::More)
            return Fail(Fault::InvalidResponse);
        if (used > 0)
            continue;
        long n = Fill();
        if (n < 0)
            return false;
        if (n == 0) {
            // The body ended before its length or its last chunk, unless it ends with the
            // connection.
            if (parser_.Finish() != wire::ResponseParser::Result::Done)
                return Fail(Fault::ConnectionError);
            bodyDone_ = true;
        }
    }
}

bool Transaction::Read(char* buffer, size_t size, size_t& got) {
    got = 0;
    if (size == 0)
        return true;
    wire::Framing framing = parser_.BodyFraming();
    // Large reads of a plain body go straight from the connection to the caller; the
    // parser still counts them.
    if (stream_ && parser_.HeadDone() && !bodyDone_ && readyLen_ == 0 && Buffered() == 0 &&
        size >= kReadChunk / 4 &&
        (framing == wire::Framing::UntilClose || framing == wire::Framing::Length)) {
        size_t want = framing == wire::Framing::Length
                          ? static_cast<size_t>(std::min<uint64_t>(size, parser_.LengthRemaining()))
                          : size;
        long n = Receive(buffer, want);
        if (n < 0)
            return false;
        if (n == 0) {
            if (parser_.Finish() != wire::ResponseParser::Result::Done)
                return Fail(Fault::ConnectionError);
            bodyDone_ = true;
            return true;
        }
        size_t used = 0;
        std::string_view body;
        auto r = parser_.ReadBody(std::string_view(buffer, static_cast<size_t>(n)), used, body);
        if (r != wire::ResponseParser::Result::More && r != wire::ResponseParser::Result::Done)
            return Fail(Fault::InvalidResponse);
        bodyDone_ = r == wire::ResponseParser::Result::Done;
        got = body.size();
        return true;
    }
    size_t available = 0;
    if (!QueryAvailable(available))
        return false;
    got = std::min(size, available);
    std::copy_n(in_.data() + readyPos_, got, buffer);
    readyPos_ += got;
    readyLen_ -= got;
    return true;
}

}  // namespace netkit
