#include "tool/WinHttpRequest.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp, setenv

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Log.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

// Binary mode keeps the byte count equal to the file size, which the log offset relies on. A file
// that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Widens byte by byte without decoding, so it suits only ASCII text such as the URL built in the
// proxy test.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class WinHttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::UseTestTrust();
        // mkdtemp replaces the X's in place, so it needs a writable string, and dir_ may take the
        // name only afterwards.
        std::string templ = (std::filesystem::temp_directory_path() / "winhttpreq-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // The first placement of the log wins; every test of this process writes here.
        static const std::filesystem::path logDir = dir_ / "Log";
        // Because logDir is initialised once, this points into the first test's folder in all
        // later tests, not into their own dir_.
        logFile_ = logDir / "test.log";
        InitLog(L"test.log", logDir.wstring().c_str());
        // Measured after InitLog, so whatever that call writes is not counted as output of the
        // test. NewLog cuts at this byte offset and needs the log never to shrink.
        logStart_ = ReadFile(logFile_).size();
    }
    // Only the "files" subfolder goes: the first test's dir_ also holds the log that later tests
    // still read. Tests that never made the folder are fine, since remove_all accepts a missing
    // path.
    void TearDown() override { std::filesystem::remove_all(dir_ / "files"); }

    // What this test added to the log.
    std::string NewLog() const { return ReadFile(logFile_).substr(logStart_); }

    std::filesystem::path dir_;
    std::filesystem::path logFile_;
    size_t logStart_ = 0;
};

TEST_F(WinHttpRequestTest, ParseUrl) {
    struct Case {
        std::wstring url;
        bool ok;
        std::wstring host;
        std::wstring path;
        uint16_t port;
    };
    // Host and path are checked for the failing cases too. With port 99999, too big for 16 bits,
    // the call fails, the port text stays in the host and the port is 0. An unknown scheme is no
    // failure: it gives true with an empty host and path.
    const Case cases[] = {
        {L"https://cdn.example/img/a.png?v=2", true, L"cdn.example", L"img/a.png?v=2", 0},
        {L"http://cdn.example/", true, L"cdn.example", L"", 0},
        {L"http://cdn.example:8080/x", true, L"cdn.example", L"x", 8080},
        {L"https://cdn.example", false, L"cdn.example", L"", 0},
        {L"ftp://cdn.example/x", true, L"", L"", 0},
        {L"https://cdn.example:99999/x", false, L"cdn.example:99999", L"x", 0},
        {L"https://cdn.example:/x", false, L"cdn.example:", L"x", 0},
        // The scheme counts only at the start.
        {L"https://a.example/p?u=http://b.example/", true, L"a.example", L"p?u=http://b.example/",
         0},
    };
    for (const Case& c : cases) {
        CWinHttpRequest r;
        std::wstring host, path;
        // Starts at a value no case expects, so a result of 0 proves that ParseUrl wrote it.
        uint16_t port = 7;
        EXPECT_EQ(r.ParseUrl(c.url, host, path, port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(port, c.port);
    }
}

TEST_F(WinHttpRequestTest, UrlWithoutPathOrSchemeOpensNothing) {
    CWinHttpRequest noPath;
    EXPECT_FALSE(noPath.OpenUrl(L"https://127.0.0.1"));
    // This must run before the second request, as NewLog covers the whole test so far. The search
    // text also occurs inside "CWinHttpRequest", so a log line tagged with the class name would
    // fail it too.
    EXPECT_EQ(NewLog().find("WinHttp"), std::string::npos);
    CWinHttpRequest noScheme;
    EXPECT_FALSE(noScheme.OpenUrl(L"127.0.0.1/x"));
    // Both attempts fail at the connection, with the empty server name.
    std::string log = NewLog();
    EXPECT_NE(log.find("[CWinHttpRequest::ConnectSession]call WinHttpConnect fail"),
              std::string::npos);
}

// An "http://" URL is tried over TLS first, on the port it names; the server's plain
// port answers that with an error, and the plain attempt follows on the same port with
// the host name alone as server name.
TEST_F(WinHttpRequestTest, HttpUrlFallsBackToPlainOnItsPort) {
    TestHttpServer server;
    // The length 9 is explicit because the body holds a NUL: built from the literal alone, the
    // string would end after "[1,2,". The same string checks that ReadAllData is not cut at the
    // NUL.
    server.Handle("/list", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, std::string("[1,2,\0,3]", 9)));
    });
    CWinHttpRequest r;
    ASSERT_TRUE(r.OpenUrl(server.WideUrl("/list?lang=en")));
    EXPECT_EQ(r.ReadAllData(), std::string("[1,2,\0,3]", 9));
    // Two connections but one parsed request: the TLS attempt reaches the server without ever
    // becoming an HTTP request.
    EXPECT_EQ(server.ConnectionCount(), 2);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw, "GET /list?lang=en HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:" +
                               std::to_string(server.Port()) + "\r\n\r\n");
}

TEST_F(WinHttpRequestTest, HttpsUrlReadsSizeBodyAndFile) {
    const auto& pki = testsupport::Pki();
    TestHttpServer server(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    std::string big(1 << 20, 'x');
    // The pattern repeats every 251 bytes, which does not divide a power-of-two buffer size. A
    // lost 4096-byte block would show, since offset 4096 holds 80 and not 0.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 251);
    // HEAD announces the length without a body, while GET sends two chunks, of 5000 and 1043576
    // bytes, so the reader has to join them.
    server.Handle("/big", [&](const HttpRequest& r, HttpConnection& c) {
        if (r.method == "HEAD")
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
        else
            c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(big.substr(0, 5000)) +
                   testsupport::Chunk(big.substr(5000)) + testsupport::LastChunk());
    });
    CWinHttpRequest head;
    head.SetMethod(L"HEAD");
    ASSERT_TRUE(head.OpenUrl(server.WideUrl("/big")));
    uint32_t size = 0;
    EXPECT_TRUE(head.GetUrlFileSize(&size));
    EXPECT_EQ(size, big.size());

    CWinHttpRequest get;
    ASSERT_TRUE(get.OpenUrl(server.WideUrl("/big")));
    // DownloadToFile does not create missing parent folders, so the folder has to exist first.
    std::filesystem::create_directories(dir_ / "files");
    auto target = dir_ / "files" / "pr_1.png";
    EXPECT_TRUE(get.DownloadToFile(target.wstring()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
    // each.
    EXPECT_TRUE(ReadFile(target) == big);
    EXPECT_EQ(server.ConnectionCount(), 2);  // no plain attempt after a good TLS one
    // 26 characters are the 19 of the request line with its line end plus the 7 of "Accept:".
    EXPECT_EQ(server.Requests().at(1).raw.substr(0, 26), "GET /big HTTP/1.1\r\nAccept:");
}

// The status is not looked at: an error page is a body like any other.
TEST_F(WinHttpRequestTest, ErrorPageCountsAsSuccess) {
    TestHttpServer server;
    server.HandleDefault([](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(404, "missing page"));
    });
    CWinHttpRequest read;
    ASSERT_TRUE(read.OpenUrl(server.WideUrl("/x")));
    EXPECT_EQ(read.ReadAllData(), "missing page");
    CWinHttpRequest size;
    ASSERT_TRUE(size.OpenUrl(server.WideUrl("/x")));
    uint32_t length = 0;
    // Asking for the size also works on a GET. The 12 is the length of "missing page".
    EXPECT_TRUE(size.GetUrlFileSize(&length));
    EXPECT_EQ(length, 12u);
    CWinHttpRequest file;
    ASSERT_TRUE(file.OpenUrl(server.WideUrl("/x")));
    std::filesystem::create_directories(dir_ / "files");
    EXPECT_TRUE(file.DownloadToFile((dir_ / "files" / "page").wstring()));
    EXPECT_EQ(ReadFile(dir_ / "files" / "page"), "missing page");
}

TEST_F(WinHttpRequestTest, HeadWithoutLengthAndEmptyBodies) {
    TestHttpServer server;
    server.Handle("/nolength", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    });
    server.Handle("/empty", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, ""));
    });
    CWinHttpRequest head;
    head.SetMethod(L"HEAD");
    ASSERT_TRUE(head.OpenUrl(server.WideUrl("/nolength")));
    // The preset 99 shows that a failed GetUrlFileSize leaves the caller's variable untouched.
    uint32_t size = 99;
    EXPECT_FALSE(head.GetUrlFileSize(&size));
    EXPECT_EQ(size, 99u);
    // 12150 is WinHTTP's "header not found" error.
    EXPECT_NE(NewLog().find("[CWinHttpRequest::GetUrlFileSize]call WinHttpQueryHeaders fail 12150"),
              std::string::npos);

    std::filesystem::create_directories(dir_ / "files");
    CWinHttpRequest file;
    ASSERT_TRUE(file.OpenUrl(server.WideUrl("/empty")));
    // An empty body is a success and still creates the file, with length 0.
    EXPECT_TRUE(file.DownloadToFile((dir_ / "files" / "empty").wstring()));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "files" / "empty"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "files" / "empty"), 0u);
    CWinHttpRequest text;
    ASSERT_TRUE(text.OpenUrl(server.WideUrl("/empty")));
    EXPECT_EQ(text.ReadAllData(), "");

    CWinHttpRequest unwritable;
    ASSERT_TRUE(unwritable.OpenUrl(server.WideUrl("/empty")));
    // Taken after OpenUrl, so messages from opening do not count. The parent folder "no" does not
    // exist, and that failure is expected to add nothing to the log.
    size_t before = NewLog().size();
    EXPECT_FALSE(unwritable.DownloadToFile((dir_ / "files" / "no" / "folder").wstring()));
    EXPECT_EQ(NewLog().size(), before);
}

// The file keeps what came (removing it is the caller's business), but no text is handed
// out for a body that did not arrive whole.
TEST_F(WinHttpRequestTest, BodyCutShortFailsAndKeepsWhatCame) {
    TestHttpServer server;
    server.Handle("/cut", [](const HttpRequest&, HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a'));
        c.Close();
    });
    std::filesystem::create_directories(dir_ / "files");
    CWinHttpRequest file;
    ASSERT_TRUE(file.OpenUrl(server.WideUrl("/cut")));
    EXPECT_FALSE(file.DownloadToFile((dir_ / "files" / "cut").wstring()));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "files" / "cut"), 5000u);
    CWinHttpRequest text;
    ASSERT_TRUE(text.OpenUrl(server.WideUrl("/cut")));
    EXPECT_EQ(text.ReadAllData(), "");
    char buf[16];
    EXPECT_EQ(text.HttpRead(buf, sizeof buf), -1);
    EXPECT_NE(NewLog().find("[CWinHttpRequest::HttpRead]call WinHttpReadData fail"),
              std::string::npos);
}

// An "https://" URL whose server fails its certificate check is not fetched in the clear,
// neither on the port it names nor on 80.
TEST_F(WinHttpRequestTest, HttpsUrlNeverFallsBackToPlain) {
    const auto& pki = testsupport::Pki();
    // Each bad certificate gets a fresh server, so the count of one connection holds for each of
    // them separately.
    for (const auto* cert : {&pki.wrongName, &pki.expired, &pki.selfSigned, &pki.untrusted}) {
        TestHttpServer server(TestHttpServer::Tls(cert->cert, cert->key));
        CWinHttpRequest r;
        EXPECT_FALSE(r.OpenUrl(server.WideUrl("/x")));
        EXPECT_EQ(server.ConnectionCount(), 1);
        // The handshake fails before any HTTP is sent, so the server never learns the path.
        EXPECT_TRUE(server.Requests().empty());
    }
    // 12175 is WinHTTP's secure failure error. The search needs it once in the log, not once per
    // certificate.
    EXPECT_NE(NewLog().find("[CWinHttpRequest::SendRequest]call WinHttpSendRequest fail 12175"),
              std::string::npos);
}

TEST_F(WinHttpRequestTest, ProxyQuestionFollowsTheEnvironment) {
    TestHttpServer proxy;
    // Echoing the target proves the route: a proxied request carries the full URL, a direct one
    // only "/a".
    proxy.HandleDefault([](const HttpRequest& r, HttpConnection& c) {
        c.Send(testsupport::Response(200, "proxied " + r.target));
    });
    CWinHttpRequest r;
    // Needs http_proxy to be unset when the test starts. The same object answers differently after
    // setenv, so the variable is read at the call and not kept from construction.
    EXPECT_FALSE(r.IsUseProxyConnect());
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    EXPECT_TRUE(r.IsUseProxyConnect());
    // The TLS attempt has no tunnel to go through (https_proxy is not set, so it goes
    // direct to a closed port); the plain one goes through the proxy.
    uint16_t port = testsupport::UnusedPort();
    ASSERT_TRUE(r.OpenUrl(Wide("http://127.0.0.1:" + std::to_string(port) + "/a")));
    EXPECT_EQ(r.ReadAllData(), "proxied http://127.0.0.1:" + std::to_string(port) + "/a");
}

}  // namespace

namespace {

// A bound on what is read: a body up to it is taken whole, one past it fails, whether its
// length says so at once or only its bytes tell; an endless body is not read for ever.
TEST_F(WinHttpRequestTest, BodiesPastTheBoundFail) {
    constexpr size_t kBound = 100000;
    const std::string exact(kBound, 'e');
    std::atomic<uint64_t> endlessSent{0};
    TestHttpServer server;
    server.Handle("/exact", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, exact));
    });
    server.Handle("/over", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, exact + "x"));
    });
    server.Handle("/chunked-exact", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(exact) +
               testsupport::LastChunk());
    });
    server.Handle("/chunked-over", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(exact) + testsupport::Chunk("x") +
               testsupport::LastChunk());
    });
    server.Handle("/endless", [&](const HttpRequest&, HttpConnection& c) {
        testsupport::SendEndless(c, endlessSent);
    });
    struct Case {
        const char* path;
        bool ok;
    };
    const Case cases[] = {
        {"/exact", true},         {"/over", false},    {"/chunked-exact", true},
        {"/chunked-over", false}, {"/endless", false},
    };
    std::filesystem::create_directories(dir_ / "files");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CWinHttpRequest text;
        ASSERT_TRUE(text.OpenUrl(server.WideUrl(c.path)));
        EXPECT_EQ(text.ReadAllData(kBound), c.ok ? exact : "");
        CWinHttpRequest file;
        ASSERT_TRUE(file.OpenUrl(server.WideUrl(c.path)));
        const auto path = dir_ / "files" / "bounded";
        std::filesystem::remove(path);
        EXPECT_EQ(file.DownloadToFile(path.wstring(), kBound), c.ok);
        if (c.ok) {
            EXPECT_EQ(ReadFile(path), exact);
        }
        // What was written never goes past the bound.
        if (std::filesystem::exists(path)) {
            EXPECT_LE(std::filesystem::file_size(path), kBound);
        }
    }
    // Both endless reads stopped well before the server's own limit.
    EXPECT_LT(endlessSent.load(), uint64_t{1} << 30);
}

}  // namespace
