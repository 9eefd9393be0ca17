#include "platform/wire/Url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// RFC 3986 section 5.4: every normal and abnormal example against its base.
TEST(WireUrl, ResolvesTheReferenceExamplesOfRfc3986) {
    struct Case {
        const char* reference;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
        // A URL inside a query or a path is data, not a scheme.
        {"/g?from=http://x/", "http://a/g?from=http://x/"},
        {"x?u=https://evil:444/p", "http://a/b/c/x?u=https://evil:444/p"},
        {"p/http://x/", "http://a/b/c/p/http://x/"},
    };
    auto base = wire::ParseReference("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        auto reference = wire::ParseReference(c.reference);
        ASSERT_TRUE(reference);
        EXPECT_EQ(wire::Resolve(*base, *reference).ToString(), c.expected);
    }
}

TEST(WireUrl, SplitsIntoItsParts) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* userInfo;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
        const char* target;
        const char* hostHeader;
        uint16_t effectivePort;
    };
    const std::vector<Case> cases = {
        {"https://u:p@Host.example:8443/a/b?x=1#frag", "https", "u:p", "Host.example", "8443",
         "/a/b", "x=1", "/a/b?x=1", "Host.example:8443", 8443},
        {"HTTP://h", "http", "", "h", "", "", "", "/", "h", 80},
        {"http://h:80/p", "http", "", "h", "80", "/p", "", "/p", "h", 80},
        {"https://h:443", "https", "", "h", "443", "", "", "/", "h", 443},
        {"http://h:8080?q#f", "http", "", "h", "8080", "", "q", "/?q", "h:8080", 8080},
        {"http://[::1]:8080/p", "http", "", "::1", "8080", "/p", "", "/p", "[::1]:8080", 8080},
        {"http://[fe80::1]/", "http", "", "fe80::1", "", "/", "", "/", "[fe80::1]", 80},
        {"http://a@b@h/p", "http", "a@b", "h", "", "/p", "", "/p", "h", 80},
        // Bytes that would break the request line go out escaped.
        {"http://h/a b\r\nX: 1?q=\x01\xff", "http", "", "h", "", "/a b\r\nX: 1", "q=\x01\xff",
         "/a%20b%0D%0AX:%201?q=%01%FF", "h", 80},
        // The fragment is never part of what is sent, even when it looks like a path.
        {"http://h/p#/secret?x", "http", "", "h", "", "/p", "", "/p", "h", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = wire::ParseHttpUrl(c.text);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->userInfo, c.userInfo);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->Target(), c.target);
        EXPECT_EQ(u->HostHeader(), c.hostHeader);
        EXPECT_EQ(u->EffectivePort(), c.effectivePort);
    }
}

// A scheme is a name and a colon at the very start; anything else is a relative path.
TEST(WireUrl, TakesASchemeOnlyAtTheStart) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* path;
        const char* query;
    };
    const std::vector<Case> cases = {
        {"x?u=https://evil:444/p", "", "x", "u=https://evil:444/p"},
        {"/g?from=http://x/", "", "/g", "from=http://x/"},
        {"a/b:c", "", "a/b:c", ""},
        {"1x:y", "", "1x:y", ""},  // a scheme begins with a letter
        {"+x:y", "", "+x:y", ""},
        {"Mailto:someone", "mailto", "someone", ""},
        {"a.b-c+d:e", "a.b-c+d", "e", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = wire::ParseReference(c.text);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_FALSE(u->hasAuthority);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
    }
}

TEST(WireUrl, RefusesWhatIsNotAnHttpUrl) {
    for (const char* text :
         {"", "ftp://h/", "http:///p", "http://h:0/", "http://h:65536/", "http://h:99999/",
          "http://h:8x/", "http://[::1/", "http://[::1]x/", "//h/p", "h/p", "http:h/p",
          "x?u=https://evil:444/p", "https://u@:443/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(wire::ParseHttpUrl(text));
    }
}

TEST(WireUrl, ResolvesARedirectsLocation) {
    struct Case {
        const char* location;
        const char* expected;  // "" when it cannot be followed
    };
    const std::vector<Case> cases = {
        {"/g?from=http://x/", "http://127.0.0.1:81/g?from=http://x/"},
        {"next?u=https://evil:444/p", "http://127.0.0.1:81/dir/next?u=https://evil:444/p"},
        {"../up", "http://127.0.0.1:81/up"},
        {"?only", "http://127.0.0.1:81/dir/file?only"},
        {"//other:82/p", "http://other:82/p"},
        {"https://s/p", "https://s/p"},
        {"HTTPS://S:8443", "https://S:8443"},
        {"#frag", "http://127.0.0.1:81/dir/file?x#frag"},
        {"ftp://x/", ""},
        {"mailto:x", ""},
        {"http://[::1/", ""},
        {"http:///nohost", ""},
    };
    auto base = wire::ParseHttpUrl("http://127.0.0.1:81/dir/file?x");
    ASSERT_TRUE(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        auto next = wire::ResolveLocation(*base, c.location);
        EXPECT_EQ(next ? next->ToString() : "", c.expected);
    }
    EXPECT_EQ(wire::ResolveLocation(*base, "#frag")->Target(), "/dir/file?x");
}

}  // namespace
