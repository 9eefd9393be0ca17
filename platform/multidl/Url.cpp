#include "platform/multidl/Url.h"

#include <algorithm>
#include <cctype>

namespace multidl {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool HasControlOrSpace(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Splits "path?query#fragment" into the three parts of `u`.
void SplitTarget(const std::string& rest, Url& u) {
    // The fragment is cut off first because a "?" after the "#" belongs to it: "/a#b?c" gives path
    // "/a", fragment "b?c" and no query.
    std::string r = rest;
    if (auto hash = r.find('#'); hash != std::string::npos) {
        u.fragment = r.substr(hash + 1);
        r.resize(hash);
    }
    if (auto q = r.find('?'); q != std::string::npos) {
        u.query = r.substr(q + 1);
        r.resize(q);
    }
    u.path = r.empty() ? "/" : r;
}

// Removes "." and ".." segments.
std::string RemoveDotSegments(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        // Segments keep their leading slash: "/a/b/../c" is read as "/a", "/b", "/..", "/c", and
        // "/.." cuts "/b" off the output again, leaving "/a/c".
        size_t j = path.find('/', i + 1);
        std::string seg = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (seg == "/.." || seg == "/../") {
            auto cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
            // A path that ends in a dot segment still names a directory, so its slash stays:
            // "/a/b/.." becomes "/a/".
            if (j == std::string::npos)
                out += "/";
        } else if (seg == "/.") {
            if (j == std::string::npos)
                out += "/";
        } else {
            out += seg;
        }
        if (j == std::string::npos)
            break;
        i = j;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

uint16_t Url::effectivePort() const {
    // stoul throws on text that is not a number; ParseUrl has already limited the port to digits.
    if (!port.empty())
        return uint16_t(std::stoul(port));
    return scheme == "https" ? 443 : 80;
}

std::string Url::str() const {
    std::string s;
    if (!scheme.empty())
        s += scheme + "://";
    if (!userInfo.empty())
        s += userInfo + "@";
    s += isIpv6() ? "[" + host + "]" : host;
    if (!port.empty())
        s += ":" + port;
    s += path;
    if (!query.empty())
        s += "?" + query;
    if (!fragment.empty())
        s += "#" + fragment;
    return s;
}

std::string Url::target() const {
    return query.empty() ? path : path + "?" + query;
}

std::string Url::hostHeader() const {
    std::string h = isIpv6() ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

std::optional<Url> ParseUrl(const std::string& text) {
    if (HasControlOrSpace(text))
        return std::nullopt;
    auto colon = text.find("://");
    if (colon == std::string::npos)
        return std::nullopt;
    Url u;
    u.scheme = Lower(text.substr(0, colon));
    if (u.scheme != "http" && u.scheme != "https")
        return std::nullopt;
    std::string rest = text.substr(colon + 3);
    size_t authEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authEnd);
    SplitTarget(authEnd == std::string::npos ? "" : rest.substr(authEnd), u);
    if (u.path[0] != '/')
        u.path = "/" + u.path;
    // The last "@" divides, so user info that itself contains one stays whole.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        u.userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        u.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        auto c = authority.rfind(':');
        u.host = authority.substr(0, c);
        if (c != std::string::npos)
            portText = authority.substr(c + 1);
    }
    if (u.host.empty())
        return std::nullopt;
    if (!portText.empty()) {
        // The length test comes first, so stoul sees at most five digits and cannot overflow.
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoul(portText) == 0 || std::stoul(portText) > 65535)
            return std::nullopt;
        u.port = portText;
    }
    return u;
}

std::optional<Url> ResolveLocation(const Url& base, const std::string& location) {
    if (location.empty() || HasControlOrSpace(location))
        return std::nullopt;
    // A scheme only where the reference begins with one: "/g?from=http://x/" is a path.
    size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?#") &&
        std::isalpha(static_cast<unsigned char>(location[0])) &&
        std::all_of(
            location.begin(), location.begin() + std::ptrdiff_t(colon),
            [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return ParseUrl(location);
    if (location.rfind("//", 0) == 0)
        return ParseUrl(base.scheme + ":" + location);
    std::string rest = location;
    Url u = base;
    std::optional<std::string> fragment, query;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (rest.empty()) {
        if (query)
            u.query = *query;
    } else {
        u.query = query.value_or("");
        if (rest[0] == '/')
            u.path = RemoveDotSegments(rest);
        else
            u.path = RemoveDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + rest);
    }
    // A Location without a fragment keeps the request's (RFC 7231, 7.1.2).
    if (fragment)
        u.fragment = *fragment;
    return u;
}

}  // namespace multidl
