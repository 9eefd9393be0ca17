// Each client of the system against replies that real servers and networks produce:
// redirects whose relative Location holds "://", request targets with control bytes and
// spaces, replies that are not HTTP/1.x, bodies cut short or without their last chunk,
// and fragments that must stay with the client, and servers that trickle their replies.
// One table per kind of fault; every row has its own server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "http/HttpSocket.h"
#include "http/WinHttp.h"
#include "http/WininetHttp.h"
#include "support/TestHttpServer.h"
#include "tool/WinHttpRequest.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

struct Outcome {
    bool ok = false;
    std::string body;
    int error = -1;  // GetErrorCode where the client has one
};

using Operation = std::function<Outcome(const std::wstring& url, const std::filesystem::path& dir)>;

template <class Client>
Outcome ToMem(int type, const std::wstring& url) {
    auto client = clienttest::Make<Client>(type);
    void* block = nullptr;
    int size = 0;
    Outcome out;
    out.ok = client->DownloadToMem(url.c_str(), &block, &size);
    if (out.ok)
        out.body.assign(static_cast<char*>(block), static_cast<size_t>(size));
    std::free(block);
    out.error = client->GetErrorCode();
    return out;
}

template <class Client>
Outcome ToFile(int type, const std::wstring& url, const std::filesystem::path& dir) {
    auto client = clienttest::Make<Client>(type);
    std::filesystem::path file = dir / "out.bin";
    Outcome out;
    out.ok = client->DownloadFile(url.c_str(), file.wstring().c_str());
    if (out.ok)
        out.body = clienttest::ReadFile(file);
    out.error = client->GetErrorCode();
    return out;
}

template <class Client>
Outcome RequestText(int type, const std::wstring& url) {
    auto client = clienttest::Make<Client>(type);
    Outcome out;
    out.body = client->Request(url.c_str(), 0, nullptr, nullptr);
    out.ok = !out.body.empty();
    out.error = client->GetErrorCode();
    return out;
}

const Operation kWinHttpToMem = [](const std::wstring& url, const std::filesystem::path&) {
    return ToMem<CWinHttp>(kHttpClient_WinHttp, url);
};
const Operation kWinHttpRequest = [](const std::wstring& url, const std::filesystem::path&) {
    return RequestText<CWinHttp>(kHttpClient_WinHttp, url);
};
const Operation kWininetToMem = [](const std::wstring& url, const std::filesystem::path&) {
    return ToMem<CWininetHttp>(kHttpClient_Wininet, url);
};
const Operation kWininetToFile = [](const std::wstring& url, const std::filesystem::path& dir) {
    return ToFile<CWininetHttp>(kHttpClient_Wininet, url, dir);
};
const Operation kWininetRequest = [](const std::wstring& url, const std::filesystem::path&) {
    return RequestText<CWininetHttp>(kHttpClient_Wininet, url);
};
const Operation kWininetRequestNarrow = [](const std::wstring& url, const std::filesystem::path&) {
    auto client = clienttest::Make<CWininetHttp>(kHttpClient_Wininet);
    Outcome out;
    std::string narrow(url.begin(), url.end());
    out.body = client->Request(narrow.c_str(), 0, nullptr, nullptr);
    out.ok = !out.body.empty();
    out.error = client->GetErrorCode();
    return out;
};
const Operation kSocketToMem = [](const std::wstring& url, const std::filesystem::path&) {
    return ToMem<CHttpSocket>(kHttpClient_Socket, url);
};
const Operation kSocketToFile = [](const std::wstring& url, const std::filesystem::path& dir) {
    return ToFile<CHttpSocket>(kHttpClient_Socket, url, dir);
};
const Operation kSingleReadAll = [](const std::wstring& url, const std::filesystem::path&) {
    CWinHttpRequest request;
    Outcome out;
    if (request.OpenUrl(url))
        out.body = request.ReadAllData();
    out.ok = !out.body.empty();
    return out;
};
const Operation kSingleToFile = [](const std::wstring& url, const std::filesystem::path& dir) {
    CWinHttpRequest request;
    Outcome out;
    std::filesystem::path file = dir / "single.bin";
    out.ok = request.OpenUrl(url) && request.DownloadToFile(file.wstring());
    if (out.ok)
        out.body = clienttest::ReadFile(file);
    return out;
};

struct Row {
    const char* name;
    const Operation* operation;
    std::string path;   // what the URL names after the authority
    std::string reply;  // what the path answers (then the connection closes unless it is a
                        // redirect); empty: the default answer
    bool ok;
    std::string body;  // expected when ok
    int error = -1;    // expected GetErrorCode, -1 when not checked
};

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Row> Rows() {
    auto redirect = [](int status, const std::string& location) {
        return testsupport::Redirect(status, location);
    };
    return {
        // A relative Location with "://" in its query or path is a path on this server.
        {"WinHTTP follows /g?from=http://x/", &kWinHttpToMem, "/r",
         redirect(302, "/g?from=http://x/"), true, "final:/g?from=http://x/"},
        {"WinHTTP resolves a relative path with a URL in its query", &kWinHttpRequest, "/dir/r",
         redirect(302, "next?u=https://evil:444/p"), true, "final:/dir/next?u=https://evil:444/p"},
        {"WinINet follows /g?from=http://x/", &kWininetToMem, "/r",
         redirect(301, "/g?from=http://x/"), true, "final:/g?from=http://x/"},
        {"the single request follows /g?from=http://x/", &kSingleReadAll, "/r",
         redirect(307, "/g?from=http://x/"), true, "final:/g?from=http://x/"},
        {"the socket client resolves a relative path", &kSocketToMem, "/dir/r",
         redirect(302, "g?u=http://x/"), true, "final:/dir/g?u=http://x/"},
        {"the socket client resolves dot segments", &kSocketToFile, "/a/b/r",
         redirect(302, "../c?next=https://evil/"), true, "final:/a/c?next=https://evil/"},

        // The socket client puts no line break or space of the URL on the request line.
        {"CR LF in the path", &kSocketToMem, "/a\r\nX-Injected: 1", "", true,
         "final:/a%0D%0AX-Injected:%201"},
        {"a space in the path", &kSocketToFile, "/a b?c d", "", true, "final:/a%20b?c%20d"},
        {"a control byte in the query", &kSocketToMem, "/p?\x01", "", true, "final:/p?%01"},
        // ... and takes only an HTTP/1.x status line for an answer.
        {"ICY status line", &kSocketToMem, "/r", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
         "", kHttpError_Open},
        {"two-digit status", &kSocketToMem, "/r", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok",
         false, "", kHttpError_Open},
        {"HTTP/2 status line", &kSocketToFile, "/r", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok",
         false, "", kHttpError_Open},
        {"no version", &kSocketToFile, "/r", "200 OK\r\nContent-Length: 2\r\n\r\nok", false, "",
         kHttpError_Open},
        {"status glued to the reason", &kSocketToMem, "/r",
         "HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok", false, "", kHttpError_Open},
        {"a status line without reason is one", &kSocketToMem, "/r",
         "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", true, "ok"},

        // A body cut short or without its last chunk is a failure, whatever the framing.
        {"WinINet in memory, no last chunk", &kWininetToMem, "/r",
         kChunkedHead + testsupport::Chunk("abc"), false, "", kHttpError_Read},
        {"WinINet in memory, bad chunk size", &kWininetToMem, "/r",
         kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n", false, "", kHttpError_Read},
        {"WinINet in memory, whole chunked body", &kWininetToMem, "/r",
         kChunkedHead + testsupport::Chunk("abc") + testsupport::LastChunk(), true, "abc"},
        {"WinINet request, length cut short", &kWininetRequest, "/r",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, "", kHttpError_Read},
        {"WinINet narrow request, no last chunk", &kWininetRequestNarrow, "/r",
         kChunkedHead + testsupport::Chunk("abc"), false, "", kHttpError_Read},
        {"WinINet file, length cut short", &kWininetToFile, "/r",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, "", kHttpError_Read},
        {"WinHTTP request, no last chunk", &kWinHttpRequest, "/r",
         kChunkedHead + testsupport::Chunk("abc"), false, ""},
        {"single request text, no last chunk", &kSingleReadAll, "/r",
         kChunkedHead + testsupport::Chunk("abc"), false, ""},
        {"single request file, bad chunk size", &kSingleToFile, "/r", kChunkedHead + "abc\r\n",
         false, ""},

        // The fragment is the client's own: it never goes out.
        {"WinHTTP request", &kWinHttpRequest, "/p?q#frag", "", true, "final:/p?q"},
        {"WinHTTP in memory", &kWinHttpToMem, "/p#/x?y", "", true, "final:/p"},
        {"WinINet narrow request", &kWininetRequestNarrow, "/p?q#frag", "", true, "final:/p?q"},
        {"WinINet file", &kWininetToFile, "/p#frag", "", true, "final:/p"},
        {"socket client", &kSocketToMem, "/p?q#frag", "", true, "final:/p?q"},
        {"single request", &kSingleReadAll, "/p#frag", "", true, "final:/p"},
    };
}

class ClientFaults : public clienttest::TempDirTest {
protected:
    void SetUp() override {
        clienttest::TempDirTest::SetUp();
        testsupport::UseTestTrust();
    }
};

TEST_F(ClientFaults, EveryClientAgainstEveryFault) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        TestHttpServer server;
        std::string reply = row.reply;
        std::string replyPath = row.path.substr(0, row.path.find_first_of("?#"));
        if (!reply.empty()) {
            // A redirect keeps the connection: the socket client asks again on it.
            bool keep = reply.rfind("HTTP/1.1 3", 0) == 0;
            server.Handle(replyPath, [reply, keep](const HttpRequest&, HttpConnection& c) {
                c.Send(reply);
                if (!keep)
                    c.Close();
            });
        }
        server.HandleDefault([](const HttpRequest& r, HttpConnection& c) {
            c.Send(testsupport::Response(200, "final:" + r.target));
        });
        Outcome o = (*row.operation)(server.WideUrl(row.path), dir_);
        EXPECT_EQ(o.ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(o.body, row.body);
        }
        if (row.error >= 0) {
            EXPECT_EQ(o.error, row.error);
        }
        for (const HttpRequest& r : server.Requests()) {
            EXPECT_FALSE(r.HasHeader("X-Injected")) << r.raw;
            EXPECT_EQ(r.target.find('#'), std::string::npos) << r.raw;
        }
    }
}

// A server that sends a byte before each receive time-out runs out holds no client longer
// than its bounds: the whole head within the receive time-out, the body at or above the
// lowest pace. Each trickle would take far longer than its row's bound. The rows run side
// by side, as the socket client's bounds are its fixed 10 s.
TEST_F(ClientFaults, TrickledRepliesEndWithinTheirBounds) {
    using std::chrono::milliseconds;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
    const std::string body(100000, 'b');
    const std::string fastBody(240 * 1024, 'f');
    auto trickleAll = [](std::string reply, int gapMs) {
        return [reply, gapMs](const HttpRequest&, HttpConnection& c) {
            testsupport::Trickle(c, reply, milliseconds(gapMs));
            c.Close();
        };
    };
    auto headThen = [](std::string head, std::string body, int gapMs, size_t piece) {
        return [head, body, gapMs, piece](const HttpRequest&, HttpConnection& c) {
            if (c.Send(head))
                testsupport::Trickle(c, body, milliseconds(gapMs), piece);
            c.Close();
        };
    };
    const Operation winHttpShortTimeOuts = [](const std::wstring& url,
                                              const std::filesystem::path&) {
        auto client = clienttest::Make<CWinHttp>(kHttpClient_WinHttp);
        client->SetTimeOut(300, 300, 300);
        void* block = nullptr;
        int size = 0;
        Outcome out;
        out.ok = client->DownloadToMem(url.c_str(), &block, &size);
        std::free(block);
        out.error = client->GetErrorCode();
        return out;
    };
    struct TimedRow {
        const char* name;
        const Operation* operation;
        testsupport::Handler reply;
        bool ok;
        std::string body;  // when ok
        int error;         // when not ok
        int boundMs;       // a failure comes no earlier, and at most a margin later
    };
    const std::vector<TimedRow> rows = {
        {"socket file, head trickled", &kSocketToFile, trickleAll(head + body, 200), false, "",
         kHttpError_Socket, 10000},
        {"socket file, body below the pace", &kSocketToFile, headThen(head, body, 50, 1), false, "",
         kHttpError_Socket, 10000},
        {"socket memory, body below the pace", &kSocketToMem, headThen(head, body, 50, 1), false,
         "", kHttpError_Socket, 10000},
        {"socket file, body slow but above the pace", &kSocketToFile,
         headThen(
             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fastBody.size()) + "\r\n\r\n",
             fastBody, 100, 2048),
         true, fastBody, 0, 0},
        {"WinHTTP client, head trickled", &winHttpShortTimeOuts, trickleAll(head + body, 40), false,
         "", kHttpError_Open, 300},
    };
    struct Result {
        Outcome outcome;
        std::chrono::steady_clock::duration took;
        bool fileLeft = false;
    };
    std::vector<std::future<Result>> running;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::filesystem::path dir = dir_ / std::to_string(i);
        std::filesystem::create_directories(dir);
        running.push_back(std::async(std::launch::async, [&row = rows[i], dir] {
            TestHttpServer server;
            server.Handle("/", row.reply);
            auto start = std::chrono::steady_clock::now();
            Result r;
            r.outcome = (*row.operation)(server.WideUrl("/"), dir);
            r.took = std::chrono::steady_clock::now() - start;
            r.fileLeft = std::filesystem::exists(dir / "out.bin");
            return r;
        }));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const TimedRow& row = rows[i];
        SCOPED_TRACE(row.name);
        Result r = running[i].get();
        EXPECT_EQ(r.outcome.ok, row.ok);
        if (row.ok) {
            EXPECT_TRUE(r.outcome.body == row.body) << r.outcome.body.size();
            continue;
        }
        EXPECT_EQ(r.outcome.error, row.error);
        EXPECT_FALSE(r.fileLeft);
        EXPECT_GE(r.took, milliseconds(row.boundMs));
        EXPECT_LT(r.took, milliseconds(row.boundMs + 3000));
    }
}

}  // namespace
