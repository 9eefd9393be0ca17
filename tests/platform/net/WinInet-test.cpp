#include "platform/net/WinInet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::Response;
using testsupport::TestHttpServer;
using namespace wininet;

// With both bits set, a missing header is added and a present one replaced: in WholeExchange X-A:
// 1 and X-B: 2 are added, then X-A: 3 takes the place of X-A: 1.
constexpr uint32_t kAddOrReplace = HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE;

// Open may be called several times in one test; the new handles then replace the old ones in the
// members. Its ASSERT checks leave Open only, not the test that called it, so after a failed open
// the test body still goes on.
class WinInetKit : public ::testing::Test {
protected:
    // Done before each test body, so the trust settings that the TLS cases rely on are in place
    // before any handle is opened.
    void SetUp() override { testsupport::UseTestTrust(); }

    // Session, connection and request for a GET (or `verb`) of `path` on 127.0.0.1:port.
    void Open(uint16_t port, std::wstring_view path, uint32_t flags = INTERNET_FLAG_RELOAD,
              std::wstring_view verb = L"GET") {
        internet_ = InternetOpen(L"Kit-agent", INTERNET_OPEN_TYPE_PRECONFIG, L"", L"", 0);
        ASSERT_TRUE(internet_);
        // Name and password stay empty because the kit refuses credentials; RefusedArguments
        // checks that.
        connect_ =
            InternetConnect(internet_, L"127.0.0.1", port, L"", L"", INTERNET_SERVICE_HTTP, 0, 0);
        ASSERT_TRUE(connect_);
        request_ = HttpOpenRequest(connect_, verb, path, L"HTTP/1.1", flags, 0);
        ASSERT_TRUE(request_);
    }

    // Reads pieces of up to 1000 bytes until a successful read gives 0 bytes, the end of the body.
    // A failed read ends the loop too and is not reported, so tests that look at read failures
    // call InternetReadFile themselves.
    std::string ReadAll() {
        std::string body;
        char buffer[1000];
        uint32_t read = 0;
        while (InternetReadFile(request_, buffer, sizeof buffer, read) && read != 0)
            body.append(buffer, read);
        return body;
    }

    // Members are destroyed in reverse order: the request first, then the connection, then the
    // session.
    Handle internet_, connect_, request_;
};

// One POST through every call: the header lines as added (a replaced one in place), the
// send's extra lines, the session's agent where no line names one, the body with its
// length; then the status and the length as text, and the body.
TEST_F(WinInetKit, WholeExchange) {
    TestHttpServer server;
    // The handler is registered under the path alone, and the request for /p?q=1 still reaches it.
    server.Handle("/p", [](const HttpRequest& r, HttpConnection& c) {
        c.Send(Response(201, "got " + r.body));
    });
    Open(server.Port(), L"/p?q=1", INTERNET_FLAG_RELOAD, L"POST");
    // Several lines may go in one call, separated by CRLF. The CRLF after the last one is
    // optional, as the next call shows.
    EXPECT_TRUE(HttpAddRequestHeaders(request_, "X-A: 1\r\nX-B: 2\r\n", kAddOrReplace));
    EXPECT_TRUE(HttpAddRequestHeaders(request_, "X-A: 3", kAddOrReplace));
    std::string body = "payload";
    // The character type of the view chooses the narrow form of the call; other tests pass a wide
    // view.
    ASSERT_TRUE(HttpSendRequest(request_, std::string_view("X-Extra: e"), body));

    wchar_t status[24] = {};
    uint32_t length = 0;
    // On success the length counts characters without the final NUL, so the wide text "201" gives
    // 3.
    ASSERT_TRUE(HttpQueryInfo(request_, HTTP_QUERY_STATUS_CODE, std::span(status), length));
    EXPECT_EQ(std::wstring(status), L"201");
    EXPECT_EQ(length, 3u);
    char contentLength[16] = {};
    ASSERT_TRUE(
        HttpQueryInfo(request_, HTTP_QUERY_CONTENT_LENGTH, std::span(contentLength), length));
    // "got " is 4 bytes and "payload" 7, which makes 11.
    EXPECT_EQ(std::string(contentLength), "11");
    EXPECT_EQ(ReadAll(), "got payload");

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Comparing the raw bytes also pins the order: the headers added to the request, those given
    // with the send, then Host, User-Agent and Content-Length, which the caller did not write.
    EXPECT_EQ(reqs[0].raw,
              "POST /p?q=1 HTTP/1.1\r\nX-A: 3\r\nX-B: 2\r\nX-Extra: e\r\nHost: 127.0.0.1:" +
                  std::to_string(server.Port()) +
                  "\r\nUser-Agent: Kit-agent\r\nContent-Length: 7\r\n\r\npayload");
}

// The queries' failures: a header the reply lacks, a buffer too small for the text
// (with the room needed), a level the kit does not know, and a request not yet sent.
TEST_F(WinInetKit, QueryInfoFailures) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        // A chunked reply carries no Content-Length, which is what makes the query for that header
        // fail below.
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
               testsupport::LastChunk());
    });
    Open(server.Port(), L"/");
    wchar_t text[8] = {};
    uint32_t length = 0;
    EXPECT_FALSE(HttpQueryInfo(request_, HTTP_QUERY_STATUS_CODE, std::span(text), length));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_FALSE(HttpQueryInfo(request_, HTTP_QUERY_CONTENT_LENGTH, std::span(text), length));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    EXPECT_FALSE(HttpQueryInfo(request_, 99, std::span(text), length));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_QUERY_REQUEST);
    char small[3] = {};
    // "200" with its NUL needs 4 characters, one more than there is room for. After this failure
    // the length includes the NUL (4), unlike after a success (3).
    EXPECT_FALSE(HttpQueryInfo(request_, HTTP_QUERY_STATUS_CODE, std::span(small), length));
    EXPECT_EQ(GetLastError(), netkit::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4u);
    char fits[4] = {};
    EXPECT_TRUE(HttpQueryInfo(request_, HTTP_QUERY_STATUS_CODE, std::span(fits), length));
    EXPECT_EQ(std::string(fits), "200");
    // The failed queries have not used up any of the body, and the chunk framing is gone from it.
    EXPECT_EQ(ReadAll(), "abc");
}

// Each failing step leaves Windows' number for it.
TEST_F(WinInetKit, ErrorNumbers) {
    const auto& pki = testsupport::Pki();
    struct Case {
        // Points into pki, which outlives the loop.
        const testsupport::CertAndKey* cert;
        uint32_t error;
    };
    for (const Case& c : {Case{&pki.expired, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
                          Case{&pki.wrongName, ERROR_INTERNET_SEC_CERT_CN_INVALID},
                          Case{&pki.untrusted, ERROR_INTERNET_INVALID_CA},
                          Case{&pki.selfSigned, ERROR_INTERNET_INVALID_CA}}) {
        // The certificate is given when the server is built, so each case needs a server of its
        // own.
        TestHttpServer server(TestHttpServer::Tls(c.cert->cert, c.cert->key));
        Open(server.Port(), L"/", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
        EXPECT_FALSE(HttpSendRequest(request_, std::wstring_view(), {}));
        EXPECT_EQ(GetLastError(), c.error);
    }

    // Opening the handles succeeds with nobody listening; the failure comes at the send.
    Open(testsupport::UnusedPort(), L"/");
    EXPECT_FALSE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);

    // A label longer than 63 characters fails inside the resolver, without a query.
    Handle connect = InternetConnect(internet_, std::string(70, 'a') + ".invalid", 80, "", "",
                                     INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_TRUE(connect);
    // An empty version string is accepted, as is HTTP/1.1 in Open, while HTTP/2 is refused in
    // RefusedArguments.
    Handle request = HttpOpenRequest(connect, "GET", "/", "", INTERNET_FLAG_RELOAD, 0);
    EXPECT_FALSE(HttpSendRequest(request, std::string_view(), {}));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);

    TestHttpServer server;
    server.Handle("/loop", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "/loop"));
    });
    server.Handle("/bad",
                  [](const HttpRequest&, HttpConnection& c) { c.Send("SPDY/9 nonsense\r\n\r\n"); });
    Open(server.Port(), L"/loop");
    EXPECT_FALSE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_REDIRECT_FAILED);
    // The first request and ten followed redirects make 11. The redirect in the eleventh reply is
    // not followed, and the send fails.
    EXPECT_EQ(server.Requests().size(), 11u);
    Open(server.Port(), L"/bad");
    EXPECT_FALSE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

// What the kit refuses up front: calls on the wrong handle, flags it does not honour
// (none relaxes the certificate checks), other services, credentials, bad header text.
TEST_F(WinInetKit, RefusedArguments) {
    // No request is sent in this test, so the host "h" need not exist.
    Handle internet = InternetOpen(L"a", INTERNET_OPEN_TYPE_DIRECT, L"", L"", 0);
    ASSERT_TRUE(internet);
    EXPECT_FALSE(InternetOpen(L"a", 3, L"", L"", 0));
    EXPECT_EQ(GetLastError(), netkit::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(InternetConnect(internet, L"h", 80, L"", L"", 1, 0, 0));
    EXPECT_EQ(GetLastError(), netkit::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(InternetConnect(internet, L"h", 80, L"user", L"pw", INTERNET_SERVICE_HTTP, 0, 0));
    // The host must be a bare name; a slash in it counts as a bad URL, not as a bad parameter.
    EXPECT_FALSE(InternetConnect(internet, L"a/b", 80, L"", L"", INTERNET_SERVICE_HTTP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
    // A request is made from a connection, so the session handle has the wrong type here.
    EXPECT_FALSE(HttpOpenRequest(internet, L"GET", L"/", L"", 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);

    Handle connect = InternetConnect(internet, L"h", 80, L"", L"", INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_TRUE(connect);
    constexpr uint32_t kIgnoreCertNames = 0x00001000;
    // One flag that is not honoured fails the whole call instead of being dropped, so a caller
    // cannot go on believing that it took effect.
    EXPECT_FALSE(
        HttpOpenRequest(connect, L"GET", L"/", L"", INTERNET_FLAG_SECURE | kIgnoreCertNames, 0));
    EXPECT_EQ(GetLastError(), netkit::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(HttpOpenRequest(connect, L"GET", L"/", L"HTTP/2", 0, 0));
    // A blank in the verb would put an extra field into the request line.
    EXPECT_FALSE(HttpOpenRequest(connect, L"G T", L"/", L"", 0, 0));

    Handle request = HttpOpenRequest(connect, L"GET", L"/", L"", 0, 0);
    ASSERT_TRUE(request);
    EXPECT_FALSE(HttpAddRequestHeaders(request, "no colon here", kAddOrReplace));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    // The request has no X-A yet, so the clash is between the two lines of this one call.
    EXPECT_FALSE(HttpAddRequestHeaders(request, "X-A: 1\r\nX-A: 2", HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_ALREADY_EXISTS);
    char byte = 0;
    uint32_t read = 0;
    // The handle has the right type but has not been sent, hence the state error and not the type
    // error.
    EXPECT_FALSE(InternetReadFile(request, &byte, 1, read));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);

    // Closing also empties the caller's handle, so a second close finds nothing to close and
    // fails.
    EXPECT_TRUE(InternetCloseHandle(request));
    EXPECT_FALSE(request);
    EXPECT_FALSE(InternetCloseHandle(request));
    EXPECT_EQ(GetLastError(), netkit::ERROR_INVALID_HANDLE);
}

// A read fills the buffer across packets and stops short only where the body ends; bytes
// that arrived before the connection broke are delivered, the failure comes next.
TEST_F(WinInetKit, ReadFileFillsAndDeliversBeforeFailing) {
    TestHttpServer server;
    server.Handle("/slow", [](const HttpRequest&, HttpConnection& c) {
        // The 9 bytes of the body go out in three parts, with pauses that keep them apart on the
        // wire.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
        c.Pause(std::chrono::milliseconds(100));
        c.Send("def");
        c.Pause(std::chrono::milliseconds(100));
        c.Send("ghi");
    });
    server.Handle("/cut", [](const HttpRequest&, HttpConnection& c) {
        // Promises 9 bytes and sends 3, so the close comes in the middle of the body.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
        c.Close();
    });
    Open(server.Port(), L"/slow");
    ASSERT_TRUE(HttpSendRequest(request_, std::wstring_view(), {}));
    char buffer[16] = {};
    uint32_t read = 0;
    // Eight bytes take "abc", "def" and "gh", so this read has to wait for all three parts; "i" is
    // left for the next one.
    ASSERT_TRUE(InternetReadFile(request_, buffer, 8, read));
    EXPECT_EQ(std::string(buffer, read), "abcdefgh");
    ASSERT_TRUE(InternetReadFile(request_, buffer, 8, read));
    EXPECT_EQ(std::string(buffer, read), "i");
    // The end of the body is a success with 0 bytes, which sets it apart from the broken
    // connection below, where the read fails.
    ASSERT_TRUE(InternetReadFile(request_, buffer, 8, read));
    EXPECT_EQ(read, 0u);

    Open(server.Port(), L"/cut");
    ASSERT_TRUE(HttpSendRequest(request_, std::wstring_view(), {}));
    ASSERT_TRUE(InternetReadFile(request_, buffer, 8, read));
    EXPECT_EQ(std::string(buffer, read), "abc");
    EXPECT_FALSE(InternetReadFile(request_, buffer, 8, read));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
}

// The secure flag is what makes TLS: with it the TLS server answers and a plain one
// cannot be reached; without it the plain one answers.
TEST_F(WinInetKit, SecureFlagChoosesTls) {
    const auto& pki = testsupport::Pki();
    TestHttpServer tls(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    TestHttpServer plain;
    for (TestHttpServer* s : {&tls, &plain})
        s->Handle("/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "hi")); });
    Open(tls.Port(), L"/", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    ASSERT_TRUE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_EQ(ReadAll(), "hi");
    Open(plain.Port(), L"/", INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    EXPECT_FALSE(HttpSendRequest(request_, std::wstring_view(), {}));
    // The handshake fails before any HTTP is sent, so the plain server never sees a request.
    EXPECT_TRUE(plain.Requests().empty());
    // The same server answers once the flag is gone, so the failure above came from the flag and
    // not from the server.
    Open(plain.Port(), L"/", INTERNET_FLAG_RELOAD);
    ASSERT_TRUE(HttpSendRequest(request_, std::wstring_view(), {}));
    EXPECT_EQ(ReadAll(), "hi");
}

// With no time-outs of its own set, a request still takes no longer than the default 30 s
// receive time-out over a head trickled a byte every 200 ms (which would take a minute),
// and says so with the time-out number.
TEST_F(WinInetKit, ATrickledHeadTimesOutWithinTheDefaultReceiveTimeOut) {
    TestHttpServer server;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\nok";
    server.Handle("/", [head](const HttpRequest&, HttpConnection& c) {
        testsupport::Trickle(c, head, std::chrono::milliseconds(200));
    });
    Open(server.Port(), L"/");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpSendRequest(request_, std::string_view(), {}));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
