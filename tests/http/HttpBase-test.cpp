/*
 * Checks which client types the factory creates and how a URL is split into host, path and port.
 * Output arguments start with junk values, so a function that leaves one untouched is caught.
 */
#include "http/HttpBase.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpBase, FactoryMakesOnlyTheWinHttpClientForNow) {
    // Not null on purpose: the failing types below must set the pointer to null themselves, not
    // merely return false.
    IHttpBase* client = reinterpret_cast<IHttpBase*>(1);
    EXPECT_TRUE(CreateHttpInstance(&client, kHttpClient_WinHttp));
    ASSERT_NE(client, nullptr);
    EXPECT_NE(dynamic_cast<IWinHttp*>(client), nullptr);
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
    EXPECT_EQ(client->GetHttpCode(), 0);
    client->FreeInstance();
    for (int type : {3, -1, int(kHttpClient_Socket), int(kHttpClient_Wininet)}) {
        client = reinterpret_cast<IHttpBase*>(1);
        EXPECT_FALSE(CreateHttpInstance(&client, type)) << type;
        EXPECT_EQ(client, nullptr);
    }
}

TEST(HttpBase, ParseUrl) {
    struct Case {
        std::wstring url;
        std::wstring host;
        std::wstring path;
        uint16_t port;
    };
    // Without a port, https gives 443 and everything else 80, even an empty URL. A port that is
    // not a number gives 0, and a larger one wraps at 16 bits: 65537 - 65536 = 1. The fragment
    // stays in the path.
    const Case cases[] = {
        {L"https://example.org/a?b=1#f", L"example.org", L"/a?b=1#f", 443},
        {L"https://example.org:8443/a", L"example.org", L"/a", 8443},
        {L"http://example.org", L"example.org", L"/", 80},
        {L"http://example.org:443/x", L"example.org", L"/x", 443},
        {L"example.org/x?y", L"example.org", L"/x?y", 80},
        {L"http://h:abc/", L"h", L"/", 0},
        {L"http://h:65537/", L"h", L"/", 1},
        {L"", L"", L"/", 80},
        // The scheme is read where the URL begins, not from its query.
        {L"https://a.example/p?next=http://b.example/", L"a.example", L"/p?next=http://b.example/",
         443},
    };
    for (const Case& c : cases) {
        std::wstring host = L"old", path = L"old";
        uint16_t port = 1234;
        ParseUrl(c.url, host, path, port);
        EXPECT_EQ(host, c.host) << c.url.size();
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(port, c.port);
    }
    // Only the start of the URL counts here too.
    EXPECT_TRUE(IsHttpsUrl(L"https://x/"));
    EXPECT_FALSE(IsHttpsUrl(L"http://x/?https://y"));
}

}  // namespace
