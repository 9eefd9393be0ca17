#include "platform/wire/Url.h"

#include <algorithm>
#include <cctype>

namespace wire {

namespace {

bool IsSchemeChar(char c, bool first) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u))
        return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "userinfo@host:port" into the parts of `u`; false when the host or port is broken.
bool SplitAuthority(std::string_view authority, Url& u) {
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        u.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hasPort && !std::all_of(portText.begin(), portText.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    u.port = portText;
    return true;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Url& base, std::string_view path) {
    if (base.hasAuthority && base.path.empty())
        return "/" + std::string(path);
    size_t slash = base.path.rfind('/');
    std::string out = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
    return out + std::string(path);
}

}  // namespace

uint16_t Url::EffectivePort() const {
    if (!port.empty()) {
        unsigned long v = port.size() > 5 ? 0 : std::stoul(port);
        return v > 65535 ? 0 : static_cast<uint16_t>(v);
    }
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return 0;
}

std::string Url::ToString() const {
    std::string s;
    if (!scheme.empty())
        s += scheme + ":";
    if (hasAuthority) {
        s += "//";
        if (!userInfo.empty())
            s += userInfo + "@";
        s += IsIpv6() ? "[" + host + "]" : host;
        if (!port.empty())
            s += ":" + port;
    }
    s += path;
    if (hasQuery)
        s += "?" + query;
    if (hasFragment)
        s += "#" + fragment;
    return s;
}

std::string Url::Target() const {
    std::string t = path.empty() ? "/" : path;
    if (hasQuery)
        t += "?" + query;
    return EscapeTarget(t);
}

std::string Url::HostHeader() const {
    std::string h = IsIpv6() ? "[" + host + "]" : host;
    uint16_t own = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    if (!port.empty() && EffectivePort() != own)
        h += ":" + std::to_string(EffectivePort());
    return h;
}

std::optional<Url> ParseReference(std::string_view text) {
    Url u;
    // A scheme is a name and a colon at the very start, before any "/", "?" or "#".
    size_t colon = text.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' &&
        IsSchemeChar(text[0], true) &&
        std::all_of(text.begin() + 1, text.begin() + static_cast<long>(colon),
                    [](char c) { return IsSchemeChar(c, false); })) {
        u.scheme = Lower(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (size_t q = text.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = text.substr(q + 1);
        text = text.substr(0, q);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        size_t end = text.find('/');
        u.hasAuthority = true;
        if (!SplitAuthority(text.substr(0, end), u))
            return std::nullopt;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    u.path = text;
    return u;
}

std::optional<Url> ParseHttpUrl(std::string_view text) {
    auto u = ParseReference(text);
    if (!u || (u->scheme != "http" && u->scheme != "https") || !u->hasAuthority ||
        u->host.empty() || u->EffectivePort() == 0)
        return std::nullopt;
    return u;
}

Url Resolve(const Url& base, const Url& r) {
    Url t;
    if (!r.scheme.empty()) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        if (r.hasAuthority) {
            t = r;
            t.path = RemoveDotSegments(r.path);
        } else {
            if (r.path.empty()) {
                t.path = base.path;
                t.hasQuery = r.hasQuery || base.hasQuery;
                t.query = r.hasQuery ? r.query : base.query;
            } else {
                t.path = RemoveDotSegments(r.path.front() == '/' ? r.path : Merge(base, r.path));
                t.hasQuery = r.hasQuery;
                t.query = r.query;
            }
            t.hasAuthority = base.hasAuthority;
            t.userInfo = base.userInfo;
            t.host = base.host;
            t.port = base.port;
        }
        t.scheme = base.scheme;
    }
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
    return t;
}

std::optional<Url> ResolveLocation(const Url& base, std::string_view location) {
    auto reference = ParseReference(location);
    if (!reference)
        return std::nullopt;
    Url next = Resolve(base, *reference);
    if ((next.scheme != "http" && next.scheme != "https") || !next.hasAuthority ||
        next.host.empty() || next.EffectivePort() == 0)
        return std::nullopt;
    return next;
}

std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    auto dropLast = [&out] {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            dropLast();
        } else if (in == "/..") {
            in = "/";
            dropLast();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            size_t next = in.find('/', in.front() == '/' ? 1 : 0);
            std::string_view segment = in.substr(0, next);
            out += segment;
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

std::string EscapeTarget(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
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

}  // namespace wire
