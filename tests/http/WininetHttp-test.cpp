/*
 * Drives the WinINet-style HTTP client against local plain and TLS servers and checks both sides:
 * the bytes each server received, and the results, error codes and callback reports the client
 * gave. A test builds a server with canned handlers, makes a client through the factory, runs
 * Request, DownloadToMem or DownloadFile, then reads GetErrorCode and the recorder. Two kinds of
 * client state outlive a call and shape the tests: the error code is not cleared by a later
 * success, and the TLS flag stays on once set. Tests that must see a clean value therefore make a
 * new client.
 */
#include "http/WininetHttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/ClientTestSupport.h"
#include "platform/os/Utf8.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using clienttest::Recorder;
using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::Response;
using testsupport::TestHttpServer;

// RequestBytes compares the raw request byte for byte, so this must equal the client's own
// User-Agent string exactly.
const std::string kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.4044.92 Safari/537.36";

auto MakeWininetClient() {
    return clienttest::Make<CWininetHttp>(kHttpClient_Wininet);
}

class WininetClient : public clienttest::TempDirTest {
protected:
    // The trust setup runs before each test, so the certificate in pki.server is accepted while
    // the untrusted one in RefusesBadCertificates is still turned down.
    void SetUp() override {
        testsupport::UseTestTrust();
        TempDirTest::SetUp();
    }
};

TEST_F(WininetClient, FactoryMakesAWininetClient) {
    auto client = MakeWininetClient();
    ASSERT_TRUE(client);
    // Going through the base pointer makes the casts below real run-time checks of the object the
    // factory built, not conversions settled by its static type.
    IHttpBase* base = client.get();
    EXPECT_NE(dynamic_cast<IWininetHttp*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<IWinHttp*>(base), nullptr);
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
}

// Checks ParseUrlA only against ParseUrl. No expected host, path or port is written down, so a
// rule changed in both functions alike still passes here. The list covers a missing scheme, a
// missing path, a port that is not a number, one past the 16-bit range (65537) and an empty
// string.
TEST_F(WininetClient, ParseUrlAIsTheNarrowTwin) {
    for (const char* url :
         {"https://example.org/a?b=1#f", "https://example.org:8443/a", "http://example.org",
          "http://example.org:443/x", "example.org/x?y", "http://h:abc/", "http://h:65537/", "",
          "https://a.example/p?next=http://b.example/"}) {
        std::wstring wideHost, widePath;
        std::string host, path;
        // The two ports start at different values, so a URL for which only one of the functions
        // sets the port, or neither does, fails the comparison.
        uint16_t widePort = 1, port = 2;
        ParseUrl(utf8::Decode(url), wideHost, widePath, widePort);
        ParseUrlA(url, host, path, port);
        EXPECT_EQ(utf8::Decode(host), wideHost) << url;
        EXPECT_EQ(utf8::Decode(path), widePath) << url;
        EXPECT_EQ(port, widePort) << url;
    }
}

// A missing URL stops every operation before the network.
TEST_F(WininetClient, EmptyUrls) {
    auto client = MakeWininetClient();
    // The cast picks the wide overload, since a bare nullptr would fit the narrow one equally
    // well.
    EXPECT_EQ(client->Request(static_cast<const wchar_t*>(nullptr), 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_RequestUrl);
    void* block = nullptr;
    // The same missing URL has two codes: Request reports kHttpError_RequestUrl, while both
    // downloads report kHttpError_EmptyUrl. Alternating the calls makes each check see a changed
    // code, not one left by the call before.
    int size = 0;
    EXPECT_FALSE(client->DownloadToMem(L"", &block, &size));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_EmptyUrl);
    EXPECT_EQ(client->Request("", 1, "x", nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_RequestUrl);
    Recorder recorder;
    // A download refused this early must still tell its callback, with a single Failed report, so
    // a caller waiting on reports is not left hanging.
    client->SetDownloadCallback(&recorder, 5);
    EXPECT_FALSE(client->DownloadFile(nullptr, PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_EmptyUrl);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].state, kHttpDownload_Failed);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

// Both Request overloads as they reach the server: the header set's lines, then the extra
// header text, then the body.
TEST_F(WininetClient, RequestBytes) {
    TestHttpServer server;
    server.HandleDefault([](const HttpRequest& r, HttpConnection& c) {
        c.Send(Response(200, "reply to " + r.method));
    });
    auto client = MakeWininetClient();
    // Added once and expected in both requests below: the header set belongs to the client and is
    // not used up by a call.
    client->AddHeader("X-Set", "1");
    // The port is part of the Host value because it is not the default one for the scheme.
    std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
    std::string lines =
        "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\n"
        "Connection: Keep-Alive\r\nUser-Agent: " +
        kAgent + "\r\nX-Set: 1\r\n";

    // The narrow extra text has no line end and the wide one further down has its own. Both must
    // arrive with exactly one CRLF, or the header block would run together or end early.
    EXPECT_EQ(client->Request(server.Url("/n?x=1").c_str(), 1, "{\"a\":1}", "X-Extra: narrow"),
              "reply to POST");
    EXPECT_EQ(client->GetHttpCode(), 200);
    EXPECT_EQ(client->Request(server.WideUrl("/w").c_str(), 0, nullptr, L"X-Extra: wide\r\n"),
              "reply to GET");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The body {"a":1} is 7 bytes long, hence Content-Length: 7. The GET that follows has no body
    // and must carry no Content-Length line at all.
    EXPECT_EQ(reqs[0].raw, "POST /n?x=1 HTTP/1.1\r\n" + lines + "X-Extra: narrow\r\n" + host +
                               "Content-Length: 7\r\n\r\n{\"a\":1}");
    EXPECT_EQ(reqs[1].raw, "GET /w HTTP/1.1\r\n" + lines + "X-Extra: wide\r\n" + host + "\r\n");
}

// Once a URL has asked for TLS, the client asks for it on every later request: a plain
// URL to the TLS port then works, and one to a plain server fails, where a fresh client
// gets its answer.
TEST_F(WininetClient, SecureFlagSticks) {
    const auto& pki = testsupport::Pki();
    TestHttpServer tls(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    TestHttpServer plain;
    // Both servers give the same answer, so the bodies cannot tell which one replied. The request
    // counts at the end do.
    for (TestHttpServer* s : {&tls, &plain})
        s->HandleDefault(
            [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "hi")); });
    // The scheme says plain while the port speaks TLS, so this URL can work only if the client
    // brings its own decision to use TLS.
    const std::string plainUrlToTls = "http://127.0.0.1:" + std::to_string(tls.Port()) + "/p";

    auto fresh = MakeWininetClient();
    EXPECT_EQ(fresh->Request(plain.Url("/").c_str(), 0, nullptr, nullptr), "hi");

    auto client = MakeWininetClient();
    // This https URL is what turns the flag on. The next two calls use the plain scheme and
    // succeed only because of it, first through Request and then through DownloadToMem.
    EXPECT_EQ(client->Request(tls.Url("/s").c_str(), 0, nullptr, nullptr), "hi");
    EXPECT_EQ(client->Request(plainUrlToTls.c_str(), 0, nullptr, nullptr), "hi");
    void* block = nullptr;
    int size = 0;
    ASSERT_TRUE(client->DownloadToMem(utf8::Decode(plainUrlToTls).c_str(), &block, &size));
    EXPECT_EQ(std::string(static_cast<char*>(block), size), "hi");
    // The block belongs to the caller and is released with free, not delete.
    std::free(block);
    // One request for /s and two for /p.
    EXPECT_EQ(tls.Requests().size(), 3u);
    // The client now starts a TLS handshake with a server that speaks plain HTTP. The handshake is
    // part of sending, so the error is kHttpError_Send, and no request is recorded there.
    EXPECT_EQ(client->Request(plain.Url("/").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
    EXPECT_EQ(plain.Requests().size(), 1u);  // only the fresh client's
}

// Port 443 asks for TLS under "http://" as well, and that too sticks. Whatever answers on
// port 443 here (nothing, usually), the next request to the TLS server shows the flag.
TEST_F(WininetClient, Port443MakesTheClientSecure) {
    const auto& pki = testsupport::Pki();
    TestHttpServer tls(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    tls.HandleDefault([](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "hi")); });
    auto client = MakeWininetClient();
    // The result is ignored on purpose, because it depends on what the machine runs on that port.
    // Only the effect on the client matters, and it has to appear even when the connection fails.
    client->Request("http://127.0.0.1:443/", 0, nullptr, nullptr);
    std::string plainUrlToTls = "http://127.0.0.1:" + std::to_string(tls.Port()) + "/";
    EXPECT_EQ(client->Request(plainUrlToTls.c_str(), 0, nullptr, nullptr), "hi");
}

// A certificate that fails the checks fails the send.
TEST_F(WininetClient, RefusesBadCertificates) {
    const auto& pki = testsupport::Pki();
    for (const auto* cert : {&pki.wrongName, &pki.expired, &pki.untrusted}) {
        TestHttpServer server(TestHttpServer::Tls(cert->cert, cert->key));
        // A new client for each certificate: the error code survives between calls, so a shared
        // client would still hold kHttpError_Send from the first round and the later checks would
        // prove nothing.
        auto client = MakeWininetClient();
        EXPECT_EQ(client->Request(server.Url("/").c_str(), 0, nullptr, nullptr), "");
        EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
        // No request was recorded, so the connection broke off during the handshake, before any
        // header or body left the client.
        EXPECT_TRUE(server.Requests().empty());
    }
}

// 404 is a failure in every operation, before the body is read: the file is not created.
TEST_F(WininetClient, NotFound) {
    TestHttpServer server;
    server.HandleDefault(
        [](const HttpRequest&, HttpConnection& c) { c.Send(Response(404, "missing")); });
    auto client = MakeWininetClient();
    // The reply does have a body, "missing", but the caller gets an empty string and has to look
    // at the error or the HTTP code to learn why.
    EXPECT_EQ(client->Request(server.WideUrl("/").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_NotFound);
    EXPECT_EQ(client->GetHttpCode(), 404);
    void* block = nullptr;
    int size = 0;
    EXPECT_FALSE(client->DownloadToMem(server.WideUrl("/").c_str(), &block, &size));
    EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_NotFound);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

// The file download: 4096-byte chunks with a report after each, the missing folders made
// one level at a time, and what a short, empty or unannounced body does.
TEST_F(WininetClient, DownloadFileTable) {
    // 10000 bytes make two full chunks and a rest of 1808, so the loop must also handle a last
    // chunk that is not full.
    const std::string body = clienttest::Pattern(10000);
    TestHttpServer server;
    server.Handle("/body",
                  [&](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, body)); });
    server.Handle("/empty",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "")); });
    server.Handle("/short", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
    });
    server.Handle("/chunked", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
               testsupport::LastChunk());
    });
    server.Handle("/redirect", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "/body"));
    });

    auto client = MakeWininetClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 11);
    // None of a, a/b and a/b/c exists yet in the fresh temporary folder.
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/body").c_str(), PathOf("a/b/c/f").c_str()));
    EXPECT_EQ(clienttest::ReadFile(dir_ / "a/b/c/f"), body);
    // Three progress reports, one for each chunk, and then the final one.
    ASSERT_EQ(recorder.reports.size(), 4u);
    // Running totals after each chunk: 4096, 8192, 10000. The Finished report repeats the full
    // 10000.
    const double done[] = {4096, 8192, 10000, 10000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder.reports[i].state,
                  i < 3 ? kHttpDownload_Progress : kHttpDownload_Finished);
        EXPECT_EQ(recorder.reports[i].value, 11u);
        EXPECT_EQ(recorder.reports[i].total, 10000.0);
        EXPECT_EQ(recorder.reports[i].done, done[i]);
    }
    EXPECT_EQ(recorder.questions, 0);  // this client never asks

    // The recorder keeps adding to its list, so it is emptied before each download whose reports
    // are counted.
    recorder.reports.clear();
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/empty").c_str(), PathOf("e").c_str()));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "e"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "e"), 0u);
    // With no bytes there is no chunk and so no progress report, only Finished. The file is still
    // created, with length 0.
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].state, kHttpDownload_Finished);
    EXPECT_EQ(recorder.reports[0].total, 0.0);
    EXPECT_EQ(recorder.reports[0].done, 0.0);

    recorder.reports.clear();
    // Ten bytes are announced, three arrive and the connection closes. The client must notice the
    // gap and not take the early end for a complete file.
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/short").c_str(), PathOf("s").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Read);
    EXPECT_EQ(clienttest::ReadFile(dir_ / "s"), "abc");  // the partial file stays
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.back().state, kHttpDownload_Failed);
    EXPECT_EQ(recorder.reports.back().total, 0.0);

    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/chunked").c_str(), PathOf("c").c_str()));
    // A chunked reply has no Content-Length, and the file download refuses it before creating the
    // file. DownloadToMem accepts such a reply.
    EXPECT_EQ(client->GetErrorCode(), kHttpError_ContentLength);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "c"));

    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/redirect").c_str(), PathOf("r").c_str()));
    EXPECT_EQ(clienttest::ReadFile(dir_ / "r"), body);
    // The code is that of the page the redirect led to, not the 302.
    EXPECT_EQ(client->GetHttpCode(), 200);

    // A file under a plain file cannot be made.
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/body").c_str(), PathOf("r/f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_CreateFile);
}

// A disk that takes no bytes fails the download, whether the write or the closing flush
// meets it.
TEST_F(WininetClient, DownloadFileWriteFailure) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TestHttpServer server;
    server.Handle(
        "/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "some bytes")); });
    auto client = MakeWininetClient();
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), L"/dev/full"));
    // Opening /dev/full works and only storing bytes fails, which is why the code is WriteFile and
    // not CreateFile.
    EXPECT_EQ(client->GetErrorCode(), kHttpError_WriteFile);
}

// The in-memory download's limits. The block is exactly the announced length, so a read
// past it would show under the address sanitizer.
TEST_F(WininetClient, DownloadToMemTable) {
    // 0x800000 is 8388608 bytes, the largest body accepted. The /over reply announces 8388609, one
    // more, and /chunked-over reaches the same size by adding a one-byte chunk.
    const std::string max = clienttest::Pattern(0x800000);
    TestHttpServer server;
    server.Handle("/max",
                  [&](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, max)); });
    server.Handle("/chunked", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
               testsupport::Chunk("def") + testsupport::LastChunk());
    });
    server.Handle("/chunked-max", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(max) + testsupport::LastChunk());
    });
    server.Handle("/chunked-over", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(max) + testsupport::Chunk("x") +
               testsupport::LastChunk());
    });
    server.Handle("/over", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nsome bytes");
        // The server holds the connection for 60 seconds after a few bytes. A client that tried to
        // read the body would miss the 30-second bound checked below.
        c.Pause(std::chrono::seconds(60));
    });
    server.Handle("/short", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
    });
    server.Handle("/empty",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "")); });
    struct Case {
        const char* path;
        bool ok;
        HttpInterfaceError error;
        std::string body;
    };
    const Case cases[] = {
        {"/max", true, kHttpError_None, max},
        {"/chunked", true, kHttpError_None, "abcdef"},
        {"/chunked-max", true, kHttpError_None, max},
        {"/chunked-over", false, kHttpError_BodySize, ""},
        {"/over", false, kHttpError_BodySize, ""},
        {"/short", false, kHttpError_Read, ""},
        {"/empty", true, kHttpError_None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A client per case, since an error left by one case would show up in the next successful
        // one.
        auto client = MakeWininetClient();
        void* block = nullptr;
        // A value that no download yields, so the failure branch can tell that the size was left
        // alone.
        int size = -1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client->DownloadToMem(server.WideUrl(c.path).c_str(), &block, &size), c.ok);
        // A refused length is refused before any of the body is read.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(client->GetErrorCode(), c.error);
        if (c.ok) {
            // This holds for /empty too: a successful download of zero bytes still hands back a
            // block that must be freed.
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(size, static_cast<int>(c.body.size()));
            // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of body.
            EXPECT_TRUE(std::string(static_cast<char*>(block), size) == c.body);
            std::free(block);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(size, -1);
        }
    }
}

// A success does not reset the error code, so callers cannot use the code alone to judge the last
// call. Only a new failure replaces it, as the last request here shows.
TEST_F(WininetClient, ErrorStaysAfterSuccess) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "ok")); });
    auto client = MakeWininetClient();
    std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/";
    EXPECT_EQ(client->Request(refused.c_str(), 0, nullptr, nullptr), "");
    // A refused connection shows up as a Send error. kHttpError_Connect is what the URL without a
    // host gives below.
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
    EXPECT_EQ(client->Request(server.Url("/").c_str(), 0, nullptr, nullptr), "ok");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
    EXPECT_EQ(client->Request(L"http:///nohost", 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Connect);
}

}  // namespace
