// URLs as RFC 3986 reads them: one parse for every kind of reference, the resolution of a
// reference against its base (section 5.2) and the text that goes on a request line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

struct Url {
    std::string scheme;  // lower case; empty for a relative reference
    bool hasAuthority = false;
    std::string userInfo;  // without "@"
    std::string host;      // without the brackets of an IPv6 literal
    std::string port;      // digits as given; empty when none was given
    std::string path;
    bool hasQuery = false;
    std::string query;  // without "?"
    bool hasFragment = false;
    std::string fragment;  // without "#"

    bool IsIpv6() const { return host.find(':') != std::string::npos; }
    // The port given, else the scheme's own (80 for http, 443 for https, 0 for others).
    uint16_t EffectivePort() const;
    bool IsSecure() const { return scheme == "https"; }
    // The reference written back out (RFC 3986 section 5.3), fragment included.
    std::string ToString() const;
    // The origin-form request target: path ("/" when empty) and query, with control
    // bytes, spaces and bytes above 0x7e percent-escaped; never the fragment.
    std::string Target() const;
    // What the Host header names: the host (in brackets when IPv6), and the port when
    // one differs from the scheme's own.
    std::string HostHeader() const;
};

// Any URI reference, absolute or relative. Nothing for one whose authority is broken
// (an unclosed IPv6 bracket, a port that is not digits).
[[nodiscard]] std::optional<Url> ParseReference(std::string_view text);

// An absolute http or https URL with a host and a port from 1 to 65535.
[[nodiscard]] std::optional<Url> ParseHttpUrl(std::string_view text);

// `reference` resolved against `base`, as RFC 3986 section 5.2.2 says (strict: a
// reference with a scheme is taken as it stands).
[[nodiscard]] Url Resolve(const Url& base, const Url& reference);

// A Location header's value taken against the URL that was asked for; nothing when the
// result is not an http or https URL with a host.
[[nodiscard]] std::optional<Url> ResolveLocation(const Url& base, std::string_view location);

// "." and ".." segments taken out of a path (RFC 3986 section 5.2.4).
[[nodiscard]] std::string RemoveDotSegments(std::string_view path);

// Bytes that may not stand in a request target, percent-escaped.
[[nodiscard]] std::string EscapeTarget(std::string_view text);

}  // namespace wire
