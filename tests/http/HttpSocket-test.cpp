#include "http/HttpSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/ClientTestSupport.h"
#include "support/TestHttpServer.h"

namespace {

using clienttest::Recorder;
using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::Response;
using testsupport::TestHttpServer;

const std::string kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.4044.92 Safari/537.36";

// Long enough that the client has taken the first packet alone before the next is sent.
constexpr auto kPacketGap = std::chrono::milliseconds(400);

auto MakeSocketClient() {
    return clienttest::Make<CHttpSocket>(kHttpClient_Socket);
}

// Sends each text as a packet of its own.
testsupport::Handler Packets(std::vector<std::string> packets) {
    return [packets](const HttpRequest&, HttpConnection& c) {
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i > 0)
                c.Pause(kPacketGap);
            c.Send(packets[i]);
        }
    };
}

class SocketClient : public clienttest::TempDirTest {};

TEST_F(SocketClient, FactoryAndFreshState) {
    auto client = MakeSocketClient();
    ASSERT_TRUE(client);
    EXPECT_NE(dynamic_cast<ISocketHttp*>(static_cast<IHttpBase*>(client.get())), nullptr);
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
    EXPECT_EQ(client->GetHttpCode(), 0);
    EXPECT_EQ(client->GetIpAddr(), L"");
}

// The request as it leaves the client: the header set in its byte order, with the Host
// line (the host alone) among them, and exactly one empty line at the end.
TEST_F(SocketClient, RequestBytesAndAddress) {
    TestHttpServer server;
    server.Handle("/a", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "ok")); });
    auto client = MakeSocketClient();
    client->AddHeader("X-Test", "one");
    client->AddHeader("X-Test", "two");
    client->AddHeader("X-Empty", "");
    std::wstring url = L"http://localhost:" + std::to_wstring(server.Port()) + L"/a?q=1";
    ASSERT_TRUE(client->DownloadFile(url.c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetIpAddr(), L"127.0.0.1");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw,
              "GET /a?q=1 HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\n"
              "Connection: Keep-Alive\r\nHost: localhost\r\nUser-Agent: " +
                  kAgent + "\r\nX-Test: one\r\n\r\n");
}

// A URL that asks for TLS is refused before anything happens: no connection, no code, no
// report, and a file already at the path stays.
TEST_F(SocketClient, RefusesSecureUrls) {
    TestHttpServer server;
    const std::wstring port = std::to_wstring(server.Port());
    for (const std::wstring& url :
         {L"https://127.0.0.1:" + port + L"/", std::wstring(L"http://127.0.0.1:443/"),
          std::wstring(L"https://127.0.0.1/")}) {
        auto client = MakeSocketClient();
        Recorder recorder;
        client->SetDownloadCallback(&recorder, 7);
        clienttest::WriteFile(dir_ / "keep", "old");
        EXPECT_FALSE(client->DownloadFile(url.c_str(), PathOf("keep").c_str()));
        void* block = reinterpret_cast<void*>(1);
        int size = 5;
        EXPECT_FALSE(client->DownloadToMem(url.c_str(), &block, &size));
        EXPECT_EQ(block, reinterpret_cast<void*>(1));
        EXPECT_EQ(size, 5);
        EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
        EXPECT_EQ(recorder.questions, 0);
        EXPECT_TRUE(recorder.reports.empty());
        EXPECT_EQ(clienttest::ReadFile(dir_ / "keep"), "old");
        EXPECT_EQ(client->GetIpAddr(), L"");
    }
    EXPECT_EQ(server.ConnectionCount(), 0);
}

// How a reply arrives, packet by packet, against what the two downloads make of it. The
// file download collects a header that spans packets; the in-memory one takes the header
// from the first packet only.
TEST_F(SocketClient, ReplyPacketsTable) {
    const std::string body = clienttest::Pattern(10000);
    const std::string whole = Response(200, body);
    const size_t headEnd = whole.find("\r\n\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        bool memOk;
    };
    const Case cases[] = {
        {"one packet", {whole}, true},
        {"header, then body", {whole.substr(0, headEnd + 4), whole.substr(headEnd + 4)}, true},
        {"body in three packets",
         {whole.substr(0, headEnd + 104), whole.substr(headEnd + 104, 5000),
          whole.substr(headEnd + 5104)},
         true},
        {"header split after its status line",
         {whole.substr(0, whole.find("\r\n") + 2), whole.substr(whole.find("\r\n") + 2)},
         false},
        {"header end split", {whole.substr(0, headEnd + 2), whole.substr(headEnd + 2)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.Handle("/f", Packets(c.packets));
        auto client = MakeSocketClient();
        Recorder recorder;
        client->SetDownloadCallback(&recorder, 42);
        ASSERT_TRUE(client->DownloadFile(server.WideUrl("/f").c_str(), PathOf("f").c_str()));
        EXPECT_EQ(clienttest::ReadFile(dir_ / "f"), body);
        EXPECT_EQ(client->GetHttpCode(), 200);
        ASSERT_FALSE(recorder.reports.empty());
        const auto& last = recorder.reports.back();
        EXPECT_EQ(last.state, kHttpDownload_Finished);
        EXPECT_EQ(last.value, 42u);
        EXPECT_EQ(last.total, 10000.0);
        EXPECT_EQ(last.done, 10000.0);
        EXPECT_EQ(recorder.Count(kHttpDownload_Finished), 1u);
        EXPECT_EQ(recorder.Count(kHttpDownload_Failed), 0u);
        // Progress is reported after every stored packet, growing.
        double previous = -1;
        for (const auto& r : recorder.reports) {
            if (r.state != kHttpDownload_Progress)
                continue;
            EXPECT_GT(r.done, previous);
            previous = r.done;
        }

        server.Handle("/m", Packets(c.packets));
        void* block = nullptr;
        int size = 0;
        bool ok = client->DownloadToMem(server.WideUrl("/m").c_str(), &block, &size);
        EXPECT_EQ(ok, c.memOk);
        if (ok) {
            ASSERT_EQ(size, 10000);
            EXPECT_EQ(std::string(static_cast<char*>(block), size), body);
            std::free(block);
        } else {
            EXPECT_EQ(client->GetErrorCode(), kHttpError_HeaderEnd);
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(size, 0);
        }
    }
}

// Header and whole body in the first packet: one progress report, then the finished one.
TEST_F(SocketClient, SinglePacketReportsOnceThenFinishes) {
    TestHttpServer server;
    server.Handle("/",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "hello")); });
    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 3);
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].state, kHttpDownload_Progress);
    EXPECT_EQ(recorder.reports[0].done, 5.0);
    EXPECT_EQ(recorder.reports[1].state, kHttpDownload_Finished);
    EXPECT_EQ(recorder.reports[1].total, 5.0);
    EXPECT_EQ(recorder.questions, 1);
}

// What each status and length does to the two downloads. 404 and 500 are bodies like any
// other; only 400 counts as missing here.
TEST_F(SocketClient, StatusAndLengthTable) {
    TestHttpServer server;
    server.Handle("/404",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(404, "not here")); });
    server.Handle("/500",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(500, "broken")); });
    server.Handle("/400",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(400, "bad")); });
    server.Handle("/nolength", [](const HttpRequest&, HttpConnection& c) {
        c.Send(Response(200, "abc", "", false));
        c.Close();
    });
    server.Handle("/empty",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "")); });
    server.Handle("/huge", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nsome");
        c.Pause(std::chrono::seconds(30));
    });
    server.Handle("/more", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdefgh");
    });
    struct Case {
        const char* path;
        bool fileOk;
        HttpInterfaceError fileError;
        std::string fileBody;
        bool memOk;
        HttpInterfaceError memError;
        int status;
    };
    const Case cases[] = {
        {"/404", true, kHttpError_None, "not here", true, kHttpError_None, 404},
        {"/500", true, kHttpError_None, "broken", true, kHttpError_None, 500},
        {"/400", false, kHttpError_NotFound, "", false, kHttpError_NotFound, 400},
        {"/nolength", false, kHttpError_ContentLength, "", false, kHttpError_BodySize, 200},
        {"/empty", true, kHttpError_None, "", false, kHttpError_BodySize, 200},
        {"/huge", false, kHttpError_None, "", false, kHttpError_BodySize, 200},
        // Bytes past the announced length are not part of the body.
        {"/more", true, kHttpError_None, "abcd", true, kHttpError_None, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto client = MakeSocketClient();
        Recorder recorder;
        client->SetDownloadCallback(&recorder, 0);
        std::wstring url = server.WideUrl(c.path);
        if (std::string(c.path) != "/huge") {
            EXPECT_EQ(client->DownloadFile(url.c_str(), PathOf("f").c_str()), c.fileOk);
            EXPECT_EQ(client->GetErrorCode(), c.fileError);
            EXPECT_EQ(client->GetHttpCode(), c.status);
            EXPECT_EQ(std::filesystem::exists(dir_ / "f"), c.fileOk);
            if (c.fileOk) {
                EXPECT_EQ(clienttest::ReadFile(dir_ / "f"), c.fileBody);
            }
            EXPECT_EQ(recorder.Count(kHttpDownload_Failed), c.fileOk ? 0u : 1u);
            EXPECT_EQ(recorder.Count(kHttpDownload_Finished), c.fileOk ? 1u : 0u);
            std::filesystem::remove(dir_ / "f");
        }
        auto memClient = MakeSocketClient();
        void* block = nullptr;
        int size = -1;
        EXPECT_EQ(memClient->DownloadToMem(url.c_str(), &block, &size), c.memOk);
        EXPECT_EQ(memClient->GetErrorCode(), c.memError);
        EXPECT_EQ(memClient->GetHttpCode(), c.status);
        if (c.memOk) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::string(static_cast<char*>(block), size), c.fileBody);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(size, 0);
        }
        std::free(block);
    }
}

// A 302 with a path goes out again on the same connection, past the redirect's own body;
// one with an absolute URL opens a new connection, whose request names the new host.
TEST_F(SocketClient, RelativeAndAbsoluteRedirects) {
    TestHttpServer target;
    target.Handle("/final",
                  [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "the body")); });
    TestHttpServer server;
    // The redirect's body comes in a packet of its own, after its header.
    const std::string redirect = Response(302, "a redirect body", "Location: /next\r\n");
    const size_t split = redirect.find("\r\n\r\n") + 4;
    server.Handle("/rel", Packets({redirect.substr(0, split), redirect.substr(split)}));
    const std::string absolute = "http://localhost:" + std::to_string(target.Port()) + "/final";
    server.Handle("/next", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(301, absolute));
    });

    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 0);
    ASSERT_TRUE(client->DownloadFile(server.WideUrl("/rel").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(clienttest::ReadFile(dir_ / "f"), "the body");
    EXPECT_EQ(client->GetHttpCode(), 200);
    auto first = server.Requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].target, "/next");
    EXPECT_EQ(server.ConnectionCount(), 1);
    auto second = target.Requests();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].Header("Host"), "localhost");
    EXPECT_EQ(recorder.Count(kHttpDownload_Finished), 1u);

    void* block = nullptr;
    int size = 0;
    ASSERT_TRUE(client->DownloadToMem(server.WideUrl("/rel").c_str(), &block, &size));
    EXPECT_EQ(std::string(static_cast<char*>(block), size), "the body");
    std::free(block);
    EXPECT_EQ(server.Requests().size(), 4u);
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_EQ(target.Requests().size(), 2u);
}

// A redirect to https:// ends as a refused URL; the file of the first reply is gone.
TEST_F(SocketClient, RedirectToHttpsIsRefused) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "https://127.0.0.1:1/x"));
    });
    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 0);
    clienttest::WriteFile(dir_ / "f", "old");
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
    EXPECT_TRUE(recorder.reports.empty());
}

// Ten redirects are followed, the eleventh fails the download; a redirect to itself
// therefore ends too. The chain alternates paths and absolute URLs.
TEST_F(SocketClient, RedirectChainIsBounded) {
    for (int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        TestHttpServer server;
        server.HandleDefault([&](const HttpRequest& r, HttpConnection& c) {
            int n = std::stoi(r.Path().substr(2));
            if (n == redirects) {
                c.Send(Response(200, "end"));
                return;
            }
            std::string next = "/r" + std::to_string(n + 1);
            c.Send(testsupport::Redirect(302, n % 2 ? next : server.Url(next)));
        });
        auto client = MakeSocketClient();
        Recorder recorder;
        client->SetDownloadCallback(&recorder, 0);
        bool ok = client->DownloadFile(server.WideUrl("/r0").c_str(), PathOf("f").c_str());
        EXPECT_EQ(ok, redirects <= 10);
        EXPECT_EQ(server.Requests().size(), 11u);
        EXPECT_EQ(client->GetErrorCode(), ok ? kHttpError_None : kHttpError_Open);
        EXPECT_EQ(recorder.Count(kHttpDownload_Failed), ok ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(dir_ / "f"), ok);

        void* block = nullptr;
        int size = 0;
        EXPECT_EQ(client->DownloadToMem(server.WideUrl("/r0").c_str(), &block, &size), ok);
        EXPECT_EQ(server.Requests().size(), 22u);
        std::free(block);
    }

    TestHttpServer loop;
    loop.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Redirect(302, "/"));
    });
    auto client = MakeSocketClient();
    EXPECT_FALSE(client->DownloadFile(loop.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Open);
    EXPECT_EQ(loop.Requests().size(), 11u);
}

// Without a Location there is nowhere to go.
TEST_F(SocketClient, RedirectWithoutLocationFails) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(304, "")); });
    auto client = MakeSocketClient();
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Open);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The first question comes before the first receive: a yes ends the download there, with
// the failed report, and leaves no file, not even one that was there before. The server
// stays silent, so a receive before the question would wait out the time-out.
TEST_F(SocketClient, CancelledBeforeTheFirstReceive) {
    TestHttpServer server;
    server.Handle("/",
                  [](const HttpRequest&, HttpConnection& c) { c.Pause(std::chrono::seconds(60)); });
    auto client = MakeSocketClient();
    Recorder recorder;
    recorder.cancelWhen = [](const Recorder&) { return true; };
    client->SetDownloadCallback(&recorder, 9);
    clienttest::WriteFile(dir_ / "f", "old");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Cancelled);
    EXPECT_EQ(client->GetHttpCode(), 0);  // no reply was read
    EXPECT_EQ(recorder.questions, 1);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].state, kHttpDownload_Failed);
    EXPECT_EQ(recorder.reports[0].value, 9u);
    EXPECT_EQ(recorder.reports[0].total, 0.0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

// Cancelling between packets stops there.
TEST_F(SocketClient, CancelledMidway) {
    const std::string whole = Response(200, clienttest::Pattern(3000));
    TestHttpServer server;
    server.Handle("/",
                  Packets({whole.substr(0, 1000), whole.substr(1000, 1000), whole.substr(2000)}));
    auto client = MakeSocketClient();
    Recorder recorder;
    recorder.cancelWhen = [](const Recorder& r) { return !r.reports.empty(); };
    client->SetDownloadCallback(&recorder, 0);
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Cancelled);
    EXPECT_EQ(client->GetHttpCode(), 200);
    EXPECT_EQ(recorder.Count(kHttpDownload_Progress), 1u);
    EXPECT_EQ(recorder.Count(kHttpDownload_Failed), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

// A server that closes before the end: false, but no code and no report.
TEST_F(SocketClient, ServerClosesEarly) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
    });
    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 0);
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
    EXPECT_EQ(recorder.Count(kHttpDownload_Failed), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
    void* block = nullptr;
    int size = 0;
    EXPECT_FALSE(client->DownloadToMem(server.WideUrl("/").c_str(), &block, &size));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 10);  // the announced length, as read
    EXPECT_EQ(client->GetErrorCode(), kHttpError_None);
}

// Connection set-up failures: the file download keeps the step's own code and reports
// nothing; the in-memory download stores kHttpError_Open. The last failure stays after a
// later success.
TEST_F(SocketClient, ConnectionFailures) {
    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 0);
    std::wstring refused =
        L"http://127.0.0.1:" + std::to_wstring(testsupport::UnusedPort()) + L"/x";
    EXPECT_FALSE(client->DownloadFile(refused.c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Connect);
    EXPECT_EQ(client->GetIpAddr(), L"127.0.0.1");
    void* block = nullptr;
    int size = 0;
    EXPECT_FALSE(client->DownloadToMem(refused.c_str(), &block, &size));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Open);

    // A label longer than 63 characters fails inside the resolver, without a query.
    std::wstring unresolvable = L"http://" + std::wstring(70, L'a') + L".invalid/x";
    EXPECT_FALSE(client->DownloadFile(unresolvable.c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_HostLookup);
    EXPECT_EQ(client->GetIpAddr(), L"127.0.0.1");
    EXPECT_TRUE(recorder.reports.empty());

    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(200, "x")); });
    EXPECT_TRUE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_HostLookup);
}

// A failure after the connection deletes a file that was at the path before.
TEST_F(SocketClient, FailedDownloadRemovesAnEarlierFile) {
    TestHttpServer server;
    server.Handle("/", [](const HttpRequest&, HttpConnection& c) { c.Send(Response(400, "")); });
    auto client = MakeSocketClient();
    clienttest::WriteFile(dir_ / "f", "from an earlier download");
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
    // A path that cannot be created: the request went out, the file did not open.
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("no/such/f").c_str()));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_CreateFile);
    // A folder at the path is not a file to replace.
    std::filesystem::create_directory(dir_ / "folder");
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("folder").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
}

// A server that keeps the connection open without a word ends the download after the
// 10-second receive time-out. This one test really waits.
TEST_F(SocketClient, ReceiveTimesOutAfterTenSeconds) {
    TestHttpServer server;
    server.Handle("/",
                  [](const HttpRequest&, HttpConnection& c) { c.Pause(std::chrono::seconds(60)); });
    auto client = MakeSocketClient();
    Recorder recorder;
    client->SetDownloadCallback(&recorder, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->DownloadFile(server.WideUrl("/").c_str(), PathOf("f").c_str()));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LT(waited, std::chrono::seconds(40));
    EXPECT_EQ(client->GetErrorCode(), kHttpError_Socket);
    EXPECT_EQ(recorder.Count(kHttpDownload_Failed), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

}  // namespace
