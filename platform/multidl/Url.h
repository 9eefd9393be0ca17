// URLs as the engine fetches and records them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace multidl {

struct Url {
    std::string scheme;    // lower case: "http" or "https"
    std::string userInfo;  // without "@"
    std::string host;      // without the brackets of an IPv6 literal
    std::string port;      // as given; empty when none was given
    std::string path;      // starts with "/"
    std::string query;     // without "?"
    std::string fragment;  // without "#"

    uint16_t effectivePort() const;
    bool isIpv6() const { return host.find(':') != std::string::npos; }
    // Scheme, user info, host, port, path, query and fragment written back out.
    std::string str() const;
    // What goes on the request line: path and query.
    std::string target() const;
    // What goes in the Host header: host, and the port when one was given.
    std::string hostHeader() const;
};

// Parses an absolute http or https URL; nothing for anything else.
std::optional<Url> ParseUrl(const std::string& text);

// A Location header's value taken relative to `base`.
std::optional<Url> ResolveLocation(const Url& base, const std::string& location);

}  // namespace multidl
