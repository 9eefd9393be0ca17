/*
 * Runs the CWinHttp client against a scripted server on the local machine and checks what goes out
 * on the wire and what the caller gets back. A test registers a handler per path, makes a client,
 * issues requests or downloads, then compares the result with the stored HTTP and error codes and,
 * where useful, with the requests and connections the server counted. The client's error code
 * outlives later successes, so the order of calls on one client matters, and table-driven tests
 * take a new client for each row. The fixture sets up certificate trust and a scratch folder
 * before each test body.
 */
#include "http/WinHttp.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/os/Utf8.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

const std::string kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.4044.92 Safari/537.36";

// The client is given back through its own FreeInstance instead of delete. unique_ptr skips the
// deleter for a null pointer, so c needs no check here.
struct Freer {
    void operator()(CWinHttp* c) const { c->FreeInstance(); }
};
using Client = std::unique_ptr<CWinHttp, Freer>;

Client MakeClient() {
    IHttpBase* base = nullptr;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // here the test goes on, and may do so with an empty Client.
    EXPECT_TRUE(CreateHttpInstance(&base, kHttpClient_WinHttp));
    return Client(dynamic_cast<CWinHttp*>(base));
}

// Makes data in which lost, repeated or shifted blocks show up. The multiplier is odd, so the low
// byte takes all 256 values before it repeats, and the shifted term changes the sequence every 512
// bytes: index 0 gives 0, while index 512 gives 0 ^ 1 = 1. The whole pattern repeats only after
// 131072 bytes.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

// Binary mode keeps the bytes unchanged for an exact comparison. A file that can't be opened
// yields an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class WinHttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::UseTestTrust();
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable
        // string, and dir_ is taken from it only after the call.
        std::string templ = (std::filesystem::temp_directory_path() / "winhttp-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// The analytics POST as it leaves the client: the header set's lines in their order,
// the extra header, the body with its byte count.
TEST_F(WinHttpClient, AnalyticsPostExactBytes) {
    const auto& pki = testsupport::Pki();
    TestHttpServer server(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    server.Handle("/mp/collect", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(204, ""));
    });
    // The escapes are one character in three UTF-8 bytes. The body is therefore 29 characters but
    // 31 bytes, and a Content-Length counted in characters would fail the comparison below.
    std::string body = "{\"client_id\":\"\xe4\xb8\xad\",\"events\":[]}";
    Client client = MakeClient();
    std::string url = server.Url("/mp/collect?measurement_id=G-1&api_secret=s");
    // The second argument picks the method: 1 sends a POST, 0 a GET.
    std::string reply = client->Request(url.c_str(), 1, body.c_str(),
                                        "Content-Type: application/json; charset=utf-8");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(client->GetHttpCode(), 204);
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
    auto reqs = server.Requests();
    // Must be an ASSERT, since reqs[0] below would read past the end of an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw,
              "POST /mp/collect?measurement_id=G-1&api_secret=s HTTP/1.1\r\n"
              "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n"
              "User-Agent: " +
                  kAgent +
                  "\r\n"
                  "Content-Type: application/json; charset=utf-8\r\n"
                  "Host: 127.0.0.1:" +
                  std::to_string(server.Port()) +
                  "\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(WinHttpClient, StatusHandlingAndStickyError) {
    TestHttpServer server;
    server.Handle("/missing", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(404, "no such page"));
    });
    server.Handle("/broken", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(500, "server says no"));
    });
    server.Handle("/get", [](const HttpRequest& r, HttpConnection& c) {
        c.Send(testsupport::Response(200, r.method + " " + r.Header("X-Added")));
    });
    Client client = MakeClient();
    // A 404 gives an empty reply even though the server sent a page, and it stores an error code.
    EXPECT_EQ(client->Request(server.WideUrl("/missing").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetHttpCode(), 404);
    EXPECT_EQ(client->GetErrorCode(), kHttpError_NotFound);
    // Unlike the 404, a 500 hands its body to the caller and stores no code: the check at the end
    // of the test still finds the 404's.
    EXPECT_EQ(client->Request(server.WideUrl("/broken").c_str(), 1, nullptr, nullptr),
              "server says no");
    EXPECT_EQ(client->GetHttpCode(), 500);
    // For a name added twice, the handler sees the first value. The empty name and the null value
    // must neither crash nor spoil the request that follows.
    client->AddHeader("X-Added", "first");
    client->AddHeader("X-Added", "second");
    client->AddHeader("", "x");
    client->AddHeader("X-Null", nullptr);
    EXPECT_EQ(client->Request(server.Url("/get").c_str(), 0, nullptr, nullptr), "GET first");
    // The last failure stays after later successes.
    EXPECT_EQ(client->GetErrorCode(), kHttpError_NotFound);
}

TEST_F(WinHttpClient, ConnectFailures) {
    Client client = MakeClient();
    std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/";
    // Nothing listens on the port, so no status line ever arrives and the HTTP code stays 0.
    EXPECT_EQ(client->Request(refused.c_str(), 1, "x", nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
    EXPECT_EQ(client->GetHttpCode(), 0);
    // A URL without a host fails with a code of its own, which replaces the one from the refused
    // connection: a stored code lasts only until the next failure that stores one.
    EXPECT_EQ(client->Request(L"http:///nohost", 0, nullptr, nullptr), "");
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Connect);
    void* block = nullptr;
    // A start value that no real size can have, so the check below can tell that a failed download
    // leaves both outputs alone.
    int size = -1;
    // The same refused address gives a different code here than through Request, so codes have to
    // be read together with the method that set them.
    EXPECT_FALSE(client->DownloadToMem(utf8::Decode(refused).c_str(), &block, &size));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Open);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, -1);
}

TEST_F(WinHttpClient, TimeOutsApplyToTheNextRequest) {
    TestHttpServer server;
    server.Handle("/",
                  [](const HttpRequest&, HttpConnection& c) { c.Pause(std::chrono::seconds(60)); });
    Client client = MakeClient();
    client->SetTimeOut(300, 300, 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Request(server.Url("/").c_str(), 0, nullptr, nullptr), "");
    // The handler stays silent for 60 seconds, so ending within 30 means the client gave up by
    // itself. The wide margin keeps a slow machine from failing the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The connection was made but no answer came, which is told apart from the refused connection,
    // where Request stores kHttpError_Send.
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Open);
}

// Every certificate fault ends the request at the send, with no second, plain attempt.
TEST_F(WinHttpClient, RefusesBadCertificates) {
    const auto& pki = testsupport::Pki();
    for (const auto* cert : {&pki.wrongName, &pki.expired, &pki.selfSigned, &pki.untrusted}) {
        // A new server for each certificate starts the request and connection counts from zero.
        TestHttpServer server(TestHttpServer::Tls(cert->cert, cert->key));
        Client client = MakeClient();
        EXPECT_EQ(client->Request(server.Url("/").c_str(), 1, "{}", nullptr), "");
        // Checked before the downloads, because their failures may store other codes.
        EXPECT_EQ(client->GetErrorCode(), kHttpError_Send);
        void* block = nullptr;
        int size = 0;
        EXPECT_FALSE(client->DownloadToMem(server.WideUrl("/").c_str(), &block, &size));
        EXPECT_FALSE(
            client->DownloadFile(server.WideUrl("/").c_str(), (dir_ / "f").wstring().c_str()));
        EXPECT_TRUE(server.Requests().empty());
        // Three calls, one connection each. A silent retry would raise the count, and a request
        // sent despite the bad certificate would show in the list above.
        EXPECT_EQ(server.ConnectionCount(), 3);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
    }
}

// The in-memory download's limits. The block is exactly the announced length, so a
// write past it would show under the address sanitizer.
TEST_F(WinHttpClient, DownloadToMemLimits) {
    // 0x800000 is 8388608 bytes, the largest size accepted; "/over" announces one byte more. The
    // string is declared before the server because the handler holds a reference to it.
    const std::string max = Pattern(0x800000);
    TestHttpServer server;
    server.Handle("/max", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, max));
    });
    server.Handle("/over", [](const HttpRequest&, HttpConnection& c) {
        // Some body, so that the first query of available data succeeds.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nsome bytes");
        // Holding the connection open makes sure the refusal comes from the announced length and
        // not from an early close.
        c.Pause(std::chrono::seconds(60));
    });
    server.Handle("/empty", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, ""));
    });
    // The body is complete, but a chunked reply announces no length, and the download is refused
    // for that.
    server.Handle("/chunked", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
               testsupport::LastChunk());
    });
    server.Handle("/short", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
    });
    // Eight bytes follow an announced length of four. The download succeeds with "abcd" and drops
    // the rest.
    server.Handle("/more", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdefgh");
        c.Close();
    });
    server.Handle("/missing", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(404, "gone"));
    });
    struct Case {
        const char* path;
        bool ok;
        HttpInterfaceError error;
        std::string body;
    };
    const Case cases[] = {
        {"/max", true, kHttpError_None, max},
        {"/over", false, kHttpError_BodySize, ""},
        {"/empty", true, kHttpError_None, ""},
        {"/chunked", false, kHttpError_ContentLength, ""},
        {"/short", false, kHttpError_Read, ""},
        {"/more", true, kHttpError_None, "abcd"},
        {"/missing", false, kHttpError_NotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A shared client would carry the code of "/over" into the "/empty" row, which expects
        // none.
        Client client = MakeClient();
        void* block = nullptr;
        int size = -1;
        EXPECT_EQ(client->DownloadToMem(server.WideUrl(c.path).c_str(), &block, &size), c.ok);
        EXPECT_EQ(client->GetErrorCode(), c.error);
        if (c.ok) {
            // This holds for "/empty" too: a successful download of zero bytes still returns a
            // block that must be freed.
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(size, static_cast<int>(c.body.size()));
            // A plain comparison keeps a mismatch from printing up to 8 MB of data.
            EXPECT_TRUE(std::string(static_cast<char*>(block), size) == c.body);
            // The block belongs to the caller and is released with free, not delete.
            std::free(block);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(size, -1);
        }
    }
}

// Keeps each report in order of arrival for later checks, and never asks for the download to stop.
struct Recorder : IHttpDownloadCallback {
    struct Call {
        uint32_t value;
        HttpDownloadState state;
        double total, done;
    };
    std::vector<Call> calls;
    void OnDownloadState(uint32_t value, HttpDownloadState state, double total,
                         double done) override {
        calls.push_back({value, state, total, done});
    }
    bool IsCancelled() override { return false; }
};

TEST_F(WinHttpClient, DownloadFileReportsEachReadAndKeepsTheBody) {
    const std::string body = Pattern(300000);
    TestHttpServer server;
    server.Handle("/file", [&](const HttpRequest&, HttpConnection& c) {
        std::string reply = testsupport::Response(200, body);
        // The head pushes the reply just over 300000 bytes, so it leaves in seven slices, the last
        // one short. The pauses between them make it likely that the client needs several reads.
        for (size_t at = 0; at < reply.size(); at += 50000) {
            c.Send(std::string_view(reply).substr(at, 50000));
            c.Pause(std::chrono::milliseconds(2));
        }
    });
    Client client = MakeClient();
    Recorder recorder;
    // The number is handed back unchanged with each report, so a callback can tell which download
    // it belongs to.
    client->SetDownloadCallback(&recorder, 77);
    auto target = dir_ / "out.bin";
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/file").c_str(), target.wstring().c_str()));
    EXPECT_TRUE(ReadFile(target) == body);
    // How the slices fall into reads depends on timing, so only a lower bound is checked.
    ASSERT_GE(recorder.calls.size(), 2u);
    // Starting from 0 with a strict comparison, this also rules out a report before the first byte
    // and two reports with the same progress.
    double last = 0;
    for (const auto& call : recorder.calls) {
        EXPECT_EQ(call.value, 77u);
        EXPECT_EQ(call.state, kHttpDownload_Progress);
        EXPECT_EQ(call.total, 300000.0);
        EXPECT_GT(call.done, last);
        last = call.done;
    }
    EXPECT_EQ(last, 300000.0);

    // Without a callback nothing is reported.
    client->SetDownloadCallback(nullptr, 0);
    recorder.calls.clear();
    // The target still exists from the first download, and that must not make the second one fail.
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/file").c_str(), target.wstring().c_str()));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(WinHttpClient, DownloadFileFailures) {
    TestHttpServer server;
    server.Handle("/short", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
        c.Close();
    });
    server.Handle("/chunked", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk("abc") +
               testsupport::LastChunk());
    });
    server.Handle("/missing", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(404, "gone"));
    });
    server.Handle("/ok", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "ok"));
    });
    struct Case {
        const char* path;
        std::filesystem::path target;
        HttpInterfaceError error;
    };
    // In the last row the server answers properly, but the parent folders don't exist and the
    // client doesn't create them, so the failure is a local one.
    const Case cases[] = {
        {"/short", dir_ / "short", kHttpError_Send},  // no code of its own: the earlier one stays
        {"/chunked", dir_ / "chunked", kHttpError_ContentLength},
        {"/missing", dir_ / "missing", kHttpError_NotFound},
        {"/ok", dir_ / "no" / "such" / "folder", kHttpError_CreateFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The request to the unused port leaves kHttpError_Send in the new client. Three rows
        // replace it with their own code; only "/short" still shows it.
        Client client = MakeClient();
        // Leave a known earlier failure so that "no code stored" can be seen.
        client->Request(
            ("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/").c_str(), 0,
            nullptr, nullptr);
        EXPECT_FALSE(
            client->DownloadFile(server.WideUrl(c.path).c_str(), c.target.wstring().c_str()));
        EXPECT_EQ(client->GetErrorCode(), c.error);
        // No partial file may remain, not even for "/short", where 3 of the 100000 announced bytes
        // did arrive.
        EXPECT_FALSE(std::filesystem::exists(c.target));
    }
}

}  // namespace
