#include "platform/net/WinHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/ResponseTimer.h"
#include "platform/net/WinInet.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

struct Exchange {
    std::wstring host = L"127.0.0.1";
    uint16_t port = 0;
    bool secure = false;
    std::wstring verb = L"GET";
    std::wstring path = L"/";
    std::wstring headers;
    std::string body;
    int timeoutMs = 20000;
    uint32_t readSize = 0;  // 0: what QueryDataAvailable offers, else ReadData alone
    // This access type takes the proxy from the environment, so a proxy variable that is left set
    // would reroute each exchange that keeps the default.
    uint32_t access = winhttp::ACCESS_TYPE_DEFAULT_PROXY;
    std::function<void(winhttp::Handle& session, winhttp::Handle& request)> setup;
};

// The flags build on each other: received implies sent, and bodyComplete implies received. After a
// failure while reading, body still holds what came before it, so bodyComplete is the one to ask
// whether it is whole.
struct Outcome {
    bool sent = false;
    bool received = false;
    uint32_t error = 0;  // last error of the first call that failed
    int status = 0;
    std::wstring location;
    bool bodyComplete = false;
    std::string body;
};

// Runs one exchange as the system's clients do: send, receive, then the body through
// QueryDataAvailable and ReadData.
Outcome RunExchange(const Exchange& e) {
    Outcome out;
    winhttp::Handle session = winhttp::Open(L"kit-test", e.access, L"", L"", 0);
    EXPECT_TRUE(session);
    EXPECT_TRUE(winhttp::SetTimeouts(session, 0, e.timeoutMs, e.timeoutMs, e.timeoutMs));
    winhttp::Handle connect = winhttp::Connect(session, e.host, e.port, 0);
    if (!connect) {
        out.error = winhttp::GetLastError();
        return out;
    }
    winhttp::Handle request = winhttp::OpenRequest(connect, e.verb, e.path, L"", L"", {L"*/*"},
                                                   e.secure ? winhttp::FLAG_SECURE : 0);
    EXPECT_TRUE(request);
    if (e.setup)
        e.setup(session, request);
    out.sent =
        winhttp::SendRequest(request, e.headers, e.body, static_cast<uint32_t>(e.body.size()), 0);
    if (!out.sent) {
        out.error = winhttp::GetLastError();
        return out;
    }
    out.received = winhttp::ReceiveResponse(request, nullptr);
    if (!out.received) {
        out.error = winhttp::GetLastError();
        return out;
    }
    std::wstring status;
    EXPECT_TRUE(winhttp::QueryHeaders(request, winhttp::QUERY_STATUS_CODE, status));
    out.status = std::stoi(status);
    winhttp::QueryHeaders(request, winhttp::QUERY_LOCATION, out.location);
    while (e.readSize > 0) {
        std::string chunk(e.readSize, '\0');
        uint32_t read = 0;
        if (!winhttp::ReadData(request, chunk.data(), e.readSize, read)) {
            out.error = winhttp::GetLastError();
            return out;
        }
        if (read == 0)
            break;
        out.body.append(chunk, 0, read);
    }
    for (; e.readSize == 0;) {
        uint32_t available = 0;
        if (!winhttp::QueryDataAvailable(request, available)) {
            out.error = winhttp::GetLastError();
            return out;
        }
        if (available == 0)
            break;
        std::string chunk(available, '\0');
        uint32_t read = 0;
        if (!winhttp::ReadData(request, chunk.data(), available, read)) {
            out.error = winhttp::GetLastError();
            return out;
        }
        out.body.append(chunk, 0, read);
    }
    out.bodyComplete = true;
    return out;
}

// Installs the test trust before each test, so that certificates from the test PKI can be
// accepted. The TLS tests depend on it; for plain requests it makes no difference.
class WinHttpKit : public ::testing::Test {
protected:
    void SetUp() override { testsupport::UseTestTrust(); }
};

// What a plain GET puts on the wire, and what the kit adds (Host with the port, the
// session's agent, one Accept line per accept type).
TEST_F(WinHttpKit, GetSendsRequestLineAndHeadersAndReadsBody) {
    TestHttpServer server;
    server.Handle("/p", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "hello", "Content-Type: text/plain\r\n"));
    });
    Exchange e;
    e.port = server.Port();
    // The path lacks its leading slash and holds a raw space. The request line must show both put
    // right, as "/p?x=1%202".
    e.path = L"p?x=1 2";
    e.headers = L"X-One: 1\r\nX-Two:  two \r\n";
    Outcome o = RunExchange(e);
    EXPECT_TRUE(o.bodyComplete);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "hello");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Comparing the raw text also fixes the order of the lines, the trimming of the blanks around
    // "two", and the absence of a Content-Length on a request without a body.
    EXPECT_EQ(reqs[0].raw,
              "GET /p?x=1%202 HTTP/1.1\r\nAccept: */*\r\nX-One: 1\r\nX-Two: two\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.Port()) + "\r\nUser-Agent: kit-test\r\n\r\n");
}

TEST_F(WinHttpKit, PostCarriesBodyWithItsLength) {
    TestHttpServer server;
    server.Handle("/post", [](const HttpRequest& r, HttpConnection& c) {
        c.Send(testsupport::Response(500, "echo:" + r.body));
    });
    Exchange e;
    e.port = server.Port();
    e.verb = L"POST";
    e.path = L"/post";
    // The length is given because the text has a zero byte inside; built from the literal alone,
    // the string would end after "a". The five bytes are what Content-Length must report.
    e.body = std::string("a\0b{}", 5);
    Outcome o = RunExchange(e);
    // A 500 is an ordinary answer at this level: the exchange succeeds and the body is still
    // delivered.
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.body, "echo:" + e.body);
    EXPECT_EQ(server.Requests().at(0).Header("Content-Length"), "5");
}

// Each framing, with the response cut into random pieces sent as separate packets, must
// give back exactly the body.
TEST_F(WinHttpKit, BodyFramingsSurviveArbitrarySplits) {
    // i * 7 alone repeats every 256 bytes, so a lost or doubled block of that size could go
    // unnoticed. The second term shifts the pattern every 251 bytes: position 0 holds 0, position
    // 256 holds 1.
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    struct Case {
        const char* name;
        std::string response;
        std::string body;
        bool closeAfter;
    };
    // Chunk sizes are hexadecimal, so "10" announces the 16 bytes 0 to f, and the extension after
    // the semicolon must not reach the body. The same goes for the trailer. In "until close" the
    // end of the connection is the sole end mark, hence closeAfter.
    std::vector<Case> cases = {
        {"length", testsupport::Response(200, big), big, false},
        {"empty length", testsupport::Response(200, ""), "", false},
        {"chunked",
         testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
             "10;ext=1\r\n0123456789abcdef\r\n" + testsupport::Chunk(big) +
             "0\r\nTrailer: x\r\n\r\n",
         "abc0123456789abcdef" + big, false},
        {"until close", testsupport::Response(200, big, "", false), big, true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nxyz", "xyz", false},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + testsupport::Response(200, "ok"),
         "ok", false},
    };
    // The fixed seed gives the same cuts on every run with the same library, so a failing round
    // can be repeated.
    std::mt19937 rng(42);
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            std::vector<size_t> cuts;
            for (int i = 0; i < 6; ++i)
                cuts.push_back(std::uniform_int_distribution<size_t>(0, c.response.size())(rng));
            // Sorted, because the handler sends the stretch between neighbouring cuts and cut - at
            // would wrap around if a cut lay before the last one. Equal cuts give an empty piece.
            std::sort(cuts.begin(), cuts.end());
            TestHttpServer server;
            server.Handle("/", [&](const HttpRequest&, HttpConnection& conn) {
                size_t at = 0;
                for (size_t cut : cuts) {
                    conn.Send(std::string_view(c.response).substr(at, cut - at));
                    // The pause makes it likely that the pieces arrive one by one instead of being
                    // merged on the way.
                    conn.Pause(std::chrono::milliseconds(2));
                    at = cut;
                }
                conn.Send(std::string_view(c.response).substr(at));
                if (c.closeAfter)
                    conn.Close();
            });
            Exchange e;
            e.port = server.Port();
            Outcome o = RunExchange(e);
            EXPECT_TRUE(o.bodyComplete) << o.error;
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.body.size(), c.body.size());
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 100000
            // bytes.
            EXPECT_TRUE(o.body == c.body);
        }
    }
}

// Broken replies fail with the number a caller can report; a body cut short is never
// handed out as complete.
TEST_F(WinHttpKit, BrokenRepliesFail) {
    struct Case {
        const char* name;
        std::string response;
        // Tells the two stages apart. A fault in the head makes ReceiveResponse fail, while a
        // fault in the body comes to light after a good status, during reading.
        bool failsOnReceive;
        uint32_t error;
    };
    // The two cut cases deliver 3 bytes where 10 and 16 are promised, and count as connection
    // errors. A text that breaks the protocol, such as "zz" for a chunk size or the lengths 3 and
    // 4 together, counts as an invalid response.
    std::vector<Case> cases = {
        {"length cut short", testsupport::Response(200, "abc", "Content-Length: 10\r\n"), false,
         winhttp::ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunk cut short", testsupport::ChunkedHead(200) + "10\r\nabc", false,
         winhttp::ERROR_WINHTTP_CONNECTION_ERROR},
        {"bad chunk size", testsupport::ChunkedHead(200) + "zz\r\nabc\r\n0\r\n\r\n", false,
         winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", true,
         winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         true, winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true,
         winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"closed before any answer", "", true, winhttp::ERROR_WINHTTP_CONNECTION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.Handle("/", [&](const HttpRequest&, HttpConnection& conn) {
            conn.Send(c.response);
            conn.Close();
        });
        Exchange e;
        e.port = server.Port();
        Outcome o = RunExchange(e);
        // Sending succeeds even where the server closes without a word; the missing answer is
        // reported by the receive step.
        EXPECT_TRUE(o.sent);
        EXPECT_EQ(o.received, !c.failsOnReceive);
        EXPECT_FALSE(o.bodyComplete);
        EXPECT_EQ(o.error, c.error);
    }
}

// HEAD announces 1000 bytes that never come, and 204 comes without any length. The client must
// know from the method and the status that there is no body; if it waited for one, the exchange
// would run into its timeout, since the handlers don't close.
TEST_F(WinHttpKit, HeadAnd204HaveNoBody) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest& r, HttpConnection& c) {
        if (r.method == "HEAD")
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        else
            c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    for (const wchar_t* verb : {L"HEAD", L"GET"}) {
        Exchange e;
        e.port = server.Port();
        e.verb = verb;
        Outcome o = RunExchange(e);
        EXPECT_TRUE(o.bodyComplete);
        EXPECT_EQ(o.body, "");
    }
}

TEST_F(WinHttpKit, ContentLengthQueriedAsTextAndNumber) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "12345"));
    });
    server.Handle("/none", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::LastChunk());
    });
    server.Handle("/huge", [](const HttpRequest&, HttpConnection& c) {
        // 4294967296 is 2^32, one more than a uint32_t can hold. The text query must still work,
        // while the number query must fail instead of returning a wrapped 0.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n");
        c.Close();
    });
    // Runs one request up to its head and asks for the length in both forms; the body is never
    // read, so the missing bytes of "/huge" don't matter. A failed ASSERT leaves just this lambda,
    // which returns nothing because ASSERT needs a void function.
    auto query = [&](const wchar_t* path, std::wstring& text, uint32_t& number, uint32_t& textError,
                     uint32_t& numberError) {
        winhttp::Handle s = winhttp::Open(L"", winhttp::ACCESS_TYPE_NO_PROXY, L"", L"", 0);
        winhttp::Handle c = winhttp::Connect(s, L"127.0.0.1", server.Port(), 0);
        winhttp::Handle r = winhttp::OpenRequest(c, L"GET", path, L"", L"", {}, 0);
        ASSERT_TRUE(winhttp::SendRequest(r, L"", {}, 0, 0));
        ASSERT_TRUE(winhttp::ReceiveResponse(r, nullptr));
        // Each error is stored before the next query, which could overwrite the last error. 0
        // stands for success.
        textError = winhttp::QueryHeaders(r, winhttp::QUERY_CONTENT_LENGTH, text)
                        ? 0
                        : winhttp::GetLastError();
        numberError = winhttp::QueryHeaders(
                          r, winhttp::QUERY_CONTENT_LENGTH | winhttp::QUERY_FLAG_NUMBER, number)
                          ? 0
                          : winhttp::GetLastError();
    };
    std::wstring text;
    uint32_t number = 0, te = 0, ne = 0;
    query(L"/", text, number, te, ne);
    EXPECT_EQ(text, L"5");
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(te, 0u);
    query(L"/none", text, number, te, ne);
    EXPECT_EQ(te, winhttp::ERROR_WINHTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(ne, winhttp::ERROR_WINHTTP_HEADER_NOT_FOUND);
    query(L"/huge", text, number, te, ne);
    EXPECT_EQ(te, 0u);
    EXPECT_EQ(ne, winhttp::ERROR_WINHTTP_INVALID_QUERY_REQUEST);
}

TEST_F(WinHttpKit, RedirectsFollowedWithinBounds) {
    TestHttpServer server;
    server.Handle("/start", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "next?q=1"));
    });
    server.Handle("/next", [](const HttpRequest& r, HttpConnection& c) {
        c.Send(testsupport::Response(200, r.method + " " + r.target + " " + r.body));
    });
    server.Handle("/see-other", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(303, server.Url("/next")));
    });
    server.Handle("/temporary", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(307, "/next"));
    });
    server.Handle("/loop", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(301, "/loop"));
    });
    // "://" in a relative Location is data of its path or query, not another scheme.
    server.Handle("/url-in-query", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "/next?from=http://x/"));
    });
    server.Handle("/dir/url-in-path", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "../next/http://x/?u=https://evil:444/p#frag"));
    });
    server.Handle("/next/http://x/", [](const HttpRequest& r, HttpConnection& c) {
        c.Send(testsupport::Response(200, r.method + " " + r.target + " " + r.body));
    });
    server.Handle("/other-scheme", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "ftp://127.0.0.1/next"));
    });
    struct Case {
        const wchar_t* verb;
        const wchar_t* path;
        std::string body;
        bool received;
        std::string reply;
    };
    std::vector<Case> cases = {
        {L"GET", L"/start", "", true, "GET /next?q=1 "},
        {L"POST", L"/see-other", "data", true, "GET /next "},
        {L"POST", L"/temporary", "data", true, "POST /next data"},
        {L"GET", L"/loop", "", false, ""},
        {L"GET", L"/url-in-query", "", true, "GET /next?from=http://x/ "},
        {L"GET", L"/dir/url-in-path", "", true, "GET /next/http://x/?u=https://evil:444/p "},
        // A scheme the kit does not speak: the redirect itself is the answer.
        {L"GET", L"/other-scheme", "", true, ""},
        // The fragment of the object name never goes out.
        {L"GET", L"/next?q#frag", "", true, "GET /next?q "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
        Exchange e;
        e.port = server.Port();
        e.verb = c.verb;
        e.path = c.path;
        e.body = c.body;
        Outcome o = RunExchange(e);
        EXPECT_EQ(o.received, c.received);
        if (c.received)
            EXPECT_EQ(o.body, c.reply);
        else
            EXPECT_EQ(o.error, winhttp::ERROR_WINHTTP_REDIRECT_FAILED);
    }
    // 1 + 10 followed hops for the loop, then it gives up.
    size_t loops = 0;
    for (const auto& r : server.Requests())
        loops += r.target == "/loop";
    EXPECT_EQ(loops, 11u);
}

TEST_F(WinHttpKit, RedirectPolicyNeverReturnsTheRedirect) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        // Nothing has to listen on the target, because the client must not go there.
        c.Send(testsupport::Redirect(302, "http://127.0.0.1:1/elsewhere"));
    });
    // The option is read when the request is opened, so it goes on the session first.
    winhttp::Handle session = winhttp::Open(L"", winhttp::ACCESS_TYPE_NO_PROXY, L"", L"", 0);
    ASSERT_TRUE(winhttp::SetOption(session, winhttp::OPTION_REDIRECT_POLICY,
                                   winhttp::OPTION_REDIRECT_POLICY_NEVER));
    winhttp::Handle connect = winhttp::Connect(session, L"127.0.0.1", server.Port(), 0);
    winhttp::Handle request = winhttp::OpenRequest(connect, L"GET", L"/", L"", L"", {}, 0);
    ASSERT_TRUE(winhttp::SendRequest(request, L"", {}, 0, 0));
    // With the policy set to never, a redirect is a normal answer: receiving succeeds, and both
    // status and Location can be read. In RedirectsFollowedWithinBounds the default policy hides
    // them.
    ASSERT_TRUE(winhttp::ReceiveResponse(request, nullptr));
    std::wstring status, location;
    ASSERT_TRUE(winhttp::QueryHeaders(request, winhttp::QUERY_STATUS_CODE, status));
    ASSERT_TRUE(winhttp::QueryHeaders(request, winhttp::QUERY_LOCATION, location));
    EXPECT_EQ(status, L"302");
    EXPECT_EQ(location, L"http://127.0.0.1:1/elsewhere");
}

// A protected exchange is never continued in the clear: the redirect comes back as it is.
TEST_F(WinHttpKit, NoRedirectFromHttpsToHttp) {
    const auto& pki = testsupport::Pki();
    // The plain server has no handler, as its log alone matters: a followed redirect would leave a
    // request in it.
    TestHttpServer plain;
    TestHttpServer tls(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    tls.Handle("/", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, plain.Url("/")));
    });
    Exchange e;
    e.port = tls.Port();
    e.secure = true;
    Outcome o = RunExchange(e);
    EXPECT_EQ(o.status, 302);
    EXPECT_TRUE(plain.Requests().empty());
}

// Every certificate fault is refused at send time with the secure-failure number; the
// good certificate passes, for an address and for a host name (which goes out in SNI).
TEST_F(WinHttpKit, TlsChecksChainDatesAndName) {
    const auto& pki = testsupport::Pki();
    struct Case {
        const char* name;
        testsupport::CertAndKey cert;
        const wchar_t* host;
        bool ok;
    };
    // The same certificate has to be valid for the address and for the name, while each bad one is
    // tried by address, so the certificate is the thing that changes between those cases.
    std::vector<Case> cases = {
        {"good by address", pki.server, L"127.0.0.1", true},
        {"good by name", pki.server, L"localhost", true},
        {"wrong name", pki.wrongName, L"127.0.0.1", false},
        {"expired", pki.expired, L"127.0.0.1", false},
        {"self-signed", pki.selfSigned, L"127.0.0.1", false},
        {"untrusted root", pki.untrusted, L"127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(TestHttpServer::Tls(c.cert.cert, c.cert.key));
        server.Handle("/", [](const HttpRequest&, HttpConnection& conn) {
            conn.Send(testsupport::Response(200, "secret"));
        });
        Exchange e;
        e.host = c.host;
        e.port = server.Port();
        e.secure = true;
        Outcome o = RunExchange(e);
        // The handshake is part of sending, so a refused certificate shows up as a failed
        // SendRequest.
        EXPECT_EQ(o.sent, c.ok);
        if (c.ok) {
            EXPECT_EQ(o.body, "secret");
            auto reqs = server.Requests();
            ASSERT_EQ(reqs.size(), 1u);
            // SNI carries host names and not addresses, so the server sees an empty name when the
            // client connects by address.
            EXPECT_EQ(reqs[0].serverName, std::wstring(c.host) == L"localhost" ? "localhost" : "");
        } else {
            EXPECT_EQ(o.error, winhttp::ERROR_WINHTTP_SECURE_FAILURE);
            // The client must stop before its request leaves, not merely discard the answer.
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

TEST_F(WinHttpKit, ConnectionRefusedAndTimeOut) {
    Exchange refused;
    // No server is started for this port, so the connection attempt is turned down at once and
    // does not have to wait for the timeout.
    refused.port = testsupport::UnusedPort();
    Outcome o = RunExchange(refused);
    EXPECT_FALSE(o.sent);
    EXPECT_EQ(o.error, winhttp::ERROR_WINHTTP_CANNOT_CONNECT);

    TestHttpServer server;
    // Sends 2 of 10 bytes and then stalls, so the timeout strikes while the body is read.
    // "/silent" stalls before the head, so there it strikes in ReceiveResponse. Both must report
    // the same error.
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        c.Pause(std::chrono::seconds(60));
    });
    server.Handle("/silent",
                  [](const HttpRequest&, HttpConnection& c) { c.Pause(std::chrono::seconds(60)); });
    for (const wchar_t* path : {L"/", L"/silent"}) {
        Exchange stalled;
        stalled.port = server.Port();
        stalled.path = path;
        // 300 ms is far below the server's pause of 60 seconds, so it is the client's limit that
        // ends the wait.
        stalled.timeoutMs = 300;
        o = RunExchange(stalled);
        EXPECT_FALSE(o.bodyComplete);
        EXPECT_EQ(o.error, winhttp::ERROR_WINHTTP_TIMEOUT);
    }
}

// A server that sends a byte before each receive time-out runs out holds the request no
// longer than its bounds: the whole head within the receive time-out, the body at or above
// the low-speed limit. Each row's trickle would take far longer than its bound.
TEST_F(WinHttpKit, TrickledRepliesEndWithinTheirBounds) {
    using std::chrono::milliseconds;
    const auto& pki = testsupport::Pki();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
    const std::string body(100000, 'b');
    const std::string slowBody(6000, 's');
    auto trickleAll = [](std::string reply, int gapMs, size_t piece = 1) {
        return [reply, gapMs, piece](const HttpRequest&, HttpConnection& c) {
            testsupport::Trickle(c, reply, milliseconds(gapMs), piece);
            c.Close();
        };
    };
    auto headThen = [](std::string head, std::string body, int gapMs, size_t piece = 1) {
        return [head, body, gapMs, piece](const HttpRequest&, HttpConnection& c) {
            if (c.Send(head))
                testsupport::Trickle(c, body, milliseconds(gapMs), piece);
            c.Close();
        };
    };
    std::string chunked = testsupport::ChunkedHead(200);
    std::string chunks;
    for (int i = 0; i < 2000; ++i)
        chunks += testsupport::Chunk("c");
    struct Setting {
        int receiveMs;
        netkit::LowSpeedLimit limit = {};  // the kit's defaults unless set
        uint32_t readSize = 0;             // as Exchange::readSize
        bool secure = false;
        int relayGapMs = 0;  // else every byte from the server comes through a TrickleRelay
    };
    struct Expect {
        bool ok;
        std::string body;  // when ok
        int boundMs;       // a failure comes no earlier, and at most a margin later
    };
    auto failsAt = [](int ms) { return Expect{false, "", ms}; };
    auto gives = [](std::string body) { return Expect{true, std::move(body), 0}; };
    struct Row {
        const char* name;
        testsupport::Handler reply;
        Setting setting;
        Expect expect;
    };
    const std::string lengthOf6000 = testsupport::Response(200, "", "Content-Length: 6000\r\n");
    const std::string lengthOf200 = testsupport::Response(200, "", "Content-Length: 200\r\n");
    const std::string shortReply =
        testsupport::Response(200, "ok", "X-Pad: " + std::string(40, 'p') + "\r\n");
    auto silentAfter = [](std::string head) {
        return [head](const HttpRequest&, HttpConnection& c) {
            if (c.Send(head))
                c.Pause(milliseconds(60000));
        };
    };
    const Setting pace{2000, {1000, 500}};
    const Setting paceStraight{2000, {1000, 500}, 65536};
    const Setting slowPace{2000, {1000, 300}};
    const Setting slowPaceStraight{2000, {1000, 300}, 65536};
    std::vector<Row> rows = {
        {"head trickled a byte every 40 ms", trickleAll(head + body, 40), {400}, failsAt(400)},
        {"head trickled over TLS", trickleAll(head + body, 40), {400, {}, 0, true}, failsAt(400)},
        {"TLS handshake trickled", trickleAll(shortReply, 0), {500, {}, 0, true, 20}, failsAt(500)},
        {"a whole reply trickled a byte every 30 ms",
         trickleAll(testsupport::Response(200, std::string(500, 'r')), 30),
         {500},
         failsAt(500)},
        {"a head trickled but whole in time is taken",
         trickleAll(shortReply, 2),
         {3000},
         gives("ok")},
        {"body below the limit, by length", headThen(head, body, 20), pace, failsAt(500)},
        {"body below the limit, read straight", headThen(head, body, 20), paceStraight,
         failsAt(500)},
        {"body below the limit, chunked", headThen(chunked, chunks, 20), pace, failsAt(500)},
        {"body below the limit over TLS",
         headThen(head, body, 20),
         {2000, {1000, 500}, 0, true},
         failsAt(500)},
        {"silent body with no receive time-out", silentAfter(head), {0, {100, 500}}, failsAt(500)},
        {"body slow but above the limit", headThen(lengthOf6000, slowBody, 50, 500), slowPace,
         gives(slowBody)},
        {"body slow but above the limit, read straight", headThen(lengthOf6000, slowBody, 50, 500),
         slowPaceStraight, gives(slowBody)},
        {"limit turned off",
         headThen(lengthOf200, std::string(200, 'o'), 5),
         {2000, {0, 200}},
         gives(std::string(200, 'o'))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Setting& set = row.setting;
        TestHttpServer server =
            set.secure ? TestHttpServer(TestHttpServer::Tls(pki.server.cert, pki.server.key))
                       : TestHttpServer();
        server.Handle("/", row.reply);
        std::optional<testsupport::TrickleRelay> relay;
        if (set.relayGapMs > 0)
            relay.emplace(server.Port(), milliseconds(set.relayGapMs));
        Exchange e;
        e.port = relay ? relay->Port() : server.Port();
        e.secure = set.secure;
        e.timeoutMs = set.receiveMs;
        e.readSize = set.readSize;
        e.setup = [&](winhttp::Handle&, winhttp::Handle& request) {
            EXPECT_TRUE(winhttp::SetOption(request, winhttp::OPTION_LOW_SPEED_LIMIT,
                                           set.limit.bytesPerSecond));
            EXPECT_TRUE(winhttp::SetOption(request, winhttp::OPTION_LOW_SPEED_TIME,
                                           static_cast<uint32_t>(set.limit.windowMs)));
        };
        auto start = std::chrono::steady_clock::now();
        Outcome o = RunExchange(e);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.bodyComplete, row.expect.ok) << o.error;
        if (row.expect.ok) {
            EXPECT_TRUE(o.body == row.expect.body) << o.body.size();
            continue;
        }
        EXPECT_EQ(o.error, winhttp::ERROR_WINHTTP_TIMEOUT);
        EXPECT_GE(took, milliseconds(row.expect.boundMs));
        EXPECT_LT(took, milliseconds(row.expect.boundMs + 2500));
    }
}

// Header text can neither add lines of its own nor smuggle a second request.
TEST_F(WinHttpKit, HeaderLinesAreCheckedAndReplaced) {
    TestHttpServer server;
    winhttp::Handle s = winhttp::Open(L"agent", winhttp::ACCESS_TYPE_NO_PROXY, L"", L"", 0);
    winhttp::Handle c = winhttp::Connect(s, L"127.0.0.1", server.Port(), 0);
    winhttp::Handle r = winhttp::OpenRequest(c, L"GET", L"/", L"", L"", {}, 0);
    // A lone carriage return, without a line feed, is enough to have the text refused.
    EXPECT_FALSE(winhttp::AddRequestHeaders(r, L"X-A: 1\rInjected: yes", winhttp::ADDREQ_FLAG_ADD));
    EXPECT_EQ(winhttp::GetLastError(), winhttp::ERROR_WINHTTP_INVALID_HEADER);
    EXPECT_FALSE(winhttp::AddRequestHeaders(r, L"no colon here", winhttp::ADDREQ_FLAG_ADD));
    EXPECT_TRUE(winhttp::AddRequestHeaders(r, L"User-Agent: first\r\nX-B: 1\r\n",
                                           winhttp::ADDREQ_FLAG_ADD));
    // Names are matched without regard to case. The raw request below shows a single agent line,
    // in the place of the first one and with the value "second"; the session's own "agent" is not
    // added to it.
    EXPECT_TRUE(
        winhttp::AddRequestHeaders(r, L"user-agent: second\r\nX-C: 2",
                                   winhttp::ADDREQ_FLAG_ADD | winhttp::ADDREQ_FLAG_REPLACE));
    // Refused because X-B is already there, and the raw request confirms that its old value stays.
    EXPECT_FALSE(winhttp::AddRequestHeaders(r, L"X-B: again", winhttp::ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_EQ(winhttp::GetLastError(), winhttp::ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
    // The call succeeds, but the line is missing from the raw request: the client doesn't let a
    // caller announce 99 bytes that it won't send.
    EXPECT_TRUE(winhttp::AddRequestHeaders(r, L"Content-Length: 99", winhttp::ADDREQ_FLAG_ADD));
    EXPECT_FALSE(winhttp::SendRequest(r, L"X-D: 1\r\n\r\nGET /evil HTTP/1.1", {}, 0, 0));
    // A send refused for its header text leaves the request usable. This second send goes through,
    // and X-D is nowhere in what the server receives.
    ASSERT_TRUE(winhttp::SendRequest(r, L"", {}, 0, 0));
    ASSERT_TRUE(winhttp::ReceiveResponse(r, nullptr));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw,
              "GET / HTTP/1.1\r\nUser-Agent: second\r\nX-B: 1\r\nX-C: 2\r\nHost: 127.0.0.1:" +
                  std::to_string(server.Port()) + "\r\n\r\n");
    // The verb goes into the request line, so one with blanks and a line break is refused when the
    // request is opened.
    EXPECT_FALSE(winhttp::OpenRequest(c, L"GET /x HTTP/1.1\r\n", L"/", L"", L"", {}, 0));
    EXPECT_EQ(winhttp::GetLastError(), netkit::ERROR_INVALID_PARAMETER);
}

TEST_F(WinHttpKit, HandlesCheckTypeAndState) {
    winhttp::Handle none;
    // An empty handle and a handle of the wrong kind have different errors: invalid handle here,
    // incorrect type below, where a session stands in for a connection.
    EXPECT_FALSE(winhttp::Connect(none, L"127.0.0.1", 80, 0));
    EXPECT_EQ(winhttp::GetLastError(), netkit::ERROR_INVALID_HANDLE);
    winhttp::Handle s = winhttp::Open(L"", winhttp::ACCESS_TYPE_NO_PROXY, L"", L"", 0);
    EXPECT_FALSE(winhttp::OpenRequest(s, L"GET", L"/", L"", L"", {}, 0));
    EXPECT_EQ(winhttp::GetLastError(), winhttp::ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(winhttp::Connect(s, L"", 80, 0));
    // A slash would make part of the path look like a host, so it is refused just as an empty name
    // is.
    EXPECT_FALSE(winhttp::Connect(s, L"host/evil", 80, 0));
    winhttp::Handle c = winhttp::Connect(s, L"127.0.0.1", 80, 0);
    winhttp::Handle r = winhttp::OpenRequest(c, L"GET", L"/", L"", L"", {}, 0);
    uint32_t n = 0;
    // The request is open but was never sent, so there is neither a body nor a head to read. Both
    // calls fail on the state alone, and no server is needed on port 80.
    EXPECT_FALSE(winhttp::ReadData(r, &n, sizeof n, n));
    EXPECT_EQ(winhttp::GetLastError(), winhttp::ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    std::wstring text;
    EXPECT_FALSE(winhttp::QueryHeaders(r, winhttp::QUERY_STATUS_CODE, text));
    EXPECT_EQ(winhttp::GetLastError(), winhttp::ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Closing the parents leaves the request usable, as the system's clients rely on
    // closing in the order request, connection, session.
    EXPECT_TRUE(winhttp::CloseHandle(s));
    // Closing also empties the caller's handle, which is why a second close reports failure.
    EXPECT_FALSE(s);
    EXPECT_FALSE(winhttp::CloseHandle(s));
    EXPECT_TRUE(winhttp::CloseHandle(r));
}

// The environment's proxy: plain requests go to it in absolute form, secure ones through
// a CONNECT tunnel with the certificate still checked against the real host; no_proxy
// and the no-proxy access type bypass it.
TEST_F(WinHttpKit, ProxyFromEnvironment) {
    // The three servers answer with different bodies, so the body alone tells which way a request
    // went.
    const auto& pki = testsupport::Pki();
    TestHttpServer origin;
    origin.HandleDefault([](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "direct"));
    });
    TestHttpServer tlsOrigin(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    tlsOrigin.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "tunnelled"));
    });
    TestHttpServer proxy;
    proxy.HandleDefault([&](const HttpRequest& r, HttpConnection& c) {
        if (r.method == "CONNECT") {
            c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
            // Joins the connection to the TLS origin. The handshake then runs between client and
            // origin, and the proxy's log keeps just the CONNECT.
            c.Tunnel(tlsOrigin.Port());
        } else {
            c.Send(testsupport::Response(200, "via proxy"));
        }
    });
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    ::setenv("https_proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);

    uint32_t flags = 0;
    // The connected state reports the proxy from the same variables, and its flag must go away
    // again once they are removed.
    ASSERT_TRUE(wininet::InternetGetConnectedState(&flags, 0));
    EXPECT_TRUE(flags & wininet::INTERNET_CONNECTION_PROXY);

    Exchange e;
    e.port = origin.Port();
    e.path = L"/a";
    EXPECT_EQ(RunExchange(e).body, "via proxy");
    Exchange s;
    s.port = tlsOrigin.Port();
    s.secure = true;
    EXPECT_EQ(RunExchange(s).body, "tunnelled");
    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // A proxy needs the absolute form to know which server is meant; a direct request carries just
    // the path.
    EXPECT_EQ(seen[0].target, "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a");
    // The CONNECT has Host as its one header. The user agent and the Accept line belong to the
    // inner request, which the proxy can't read.
    EXPECT_EQ(seen[1].raw, "CONNECT 127.0.0.1:" + std::to_string(tlsOrigin.Port()) +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tlsOrigin.Port()) +
                               "\r\n\r\n");

    Exchange bypassed = e;
    bypassed.access = winhttp::ACCESS_TYPE_NO_PROXY;
    EXPECT_EQ(RunExchange(bypassed).body, "direct");
    ::setenv("no_proxy", "example.org, 127.0.0.1", 1);
    // The same exchange went through the proxy a moment ago, so the variables are read anew for
    // later sessions. The address stands second in the list, after a comma and a blank, so the
    // blank has to be skipped.
    EXPECT_EQ(RunExchange(e).body, "direct");
    // Still the two requests from before: neither bypass touched the proxy.
    EXPECT_EQ(proxy.Requests().size(), 2u);

    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ASSERT_TRUE(wininet::InternetGetConnectedState(&flags, 0));
    EXPECT_FALSE(flags & wininet::INTERNET_CONNECTION_PROXY);
}

}  // namespace

namespace {

// Requests on several threads share the process's TLS set-up and nothing else.
TEST_F(WinHttpKit, ConcurrentSecureRequests) {
    const auto& pki = testsupport::Pki();
    TestHttpServer server(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    server.HandleDefault([](const HttpRequest& r, HttpConnection& c) {
        // Each reply is the target that was asked for, and each target is unique, so an answer
        // that reached the wrong thread would not be counted.
        c.Send(testsupport::Response(200, r.target));
    });
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Exchange e;
                e.port = server.Port();
                e.secure = true;
                e.path = L"/t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                Outcome o = RunExchange(e);
                if (o.bodyComplete && o.body == "/t" + std::to_string(t) + "-" + std::to_string(i))
                    ++good;
            }
        });
    for (auto& th : threads)
        th.join();
    // 4 threads with 5 requests each. The count is read after the joins, when no thread can raise
    // it any more.
    EXPECT_EQ(good.load(), 20);
}

}  // namespace
