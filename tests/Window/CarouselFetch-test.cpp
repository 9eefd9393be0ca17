// The carousel's two helpers: the list request and the file digest.
#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "Window/DuiFrameWnd.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

// Each test works in a fresh directory of its own, which is removed with everything in it
// afterwards.
class CarouselHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::UseTestTrust();
        // mkdtemp overwrites the six trailing X's in place, so the template has to be a writable
        // string that ends in them. dir_ is set only once the directory exists.
        std::string templ =
            (std::filesystem::temp_directory_path() / "carousel-helpers-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path Write(const std::string& name, const std::string& bytes) {
        std::filesystem::path p = dir_ / name;
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so all the bytes can be read by the time the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    std::filesystem::path dir_;
};

// Known digests (RFC 1321's test suite and the empty input), a body that spans several
// 4096-byte blocks with a short tail, and the cases that give no digest at all.
TEST_F(CarouselHelpers, FileMd5) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* md5;
    };
    // The million-byte case is 244 full blocks of 4096 (999,424 bytes) and a tail of 576. The name
    // of a case is also its file name, so names must differ.
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileMD5(Write(c.name, c.bytes).wstring()), c.md5);
    }
    // A missing file, a directory and an empty path all give an empty string, which stays distinct
    // from the digest of an empty file.
    EXPECT_EQ(GetFileMD5((dir_ / "missing.png").wstring()), "");
    EXPECT_EQ(GetFileMD5(dir_.wstring()), "");
    EXPECT_EQ(GetFileMD5(L""), "");
}

// The body whatever the status, over HTTPS or plain HTTP; nothing when no server answers.
TEST_F(CarouselHelpers, HttpGetString) {
    const auto& pki = testsupport::Pki();
    TestHttpServer tls(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    tls.Handle("/list", [](const HttpRequest&, HttpConnection& c) {
        // The length of 15 counts 10 bytes of JSON, the NUL and "tail". Without it the string
        // would end at the NUL, and a body cut short there would go unnoticed.
        c.Send(testsupport::Response(200, std::string("{\"code\":1}\0tail", 15)));
    });
    tls.Handle("/gone", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(404, "not here"));
    });
    TestHttpServer plain;
    plain.Handle("/chunked", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(std::string(3000, 'x')) +
               testsupport::Chunk("end") + testsupport::LastChunk());
    });

    EXPECT_EQ(HttpGetString(tls.WideUrl("/list?pid=1101&lang=English")),
              std::string("{\"code\":1}\0tail", 15));
    EXPECT_EQ(HttpGetString(tls.WideUrl("/gone")), "not here");
    EXPECT_EQ(HttpGetString(plain.WideUrl("/chunked")), std::string(3000, 'x') + "end");
    // Nothing listens on this port, so the connection itself fails, unlike the 404 above, which
    // still yields its body.
    EXPECT_EQ(HttpGetString(L"https://127.0.0.1:" + std::to_wstring(testsupport::UnusedPort()) +
                            L"/list"),
              "");
    EXPECT_EQ(HttpGetString(L"not a url"), "");

    // The list request was the first one sent to this server, so it is entry 0. The assertion
    // stops the test before an empty list is indexed.
    auto seen = tls.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/list?pid=1101&lang=English");
}

// The list is read up to its bound and no further: a reply of exactly 1 MiB is taken, a
// longer or an endless one is a failed fetch, and the endless one is not read to its end.
TEST_F(CarouselHelpers, HttpGetStringIsBounded) {
    const std::string mib(1024 * 1024, 'l');
    std::atomic<uint64_t> endlessSent{0};
    TestHttpServer plain;
    plain.Handle("/exact", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, mib));
    });
    plain.Handle("/over", [&](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::ChunkedHead(200) + testsupport::Chunk(mib) + testsupport::Chunk("x") +
               testsupport::LastChunk());
    });
    plain.Handle("/endless", [&](const HttpRequest&, HttpConnection& c) {
        testsupport::SendEndless(c, endlessSent);
    });
    EXPECT_EQ(HttpGetString(plain.WideUrl("/exact")), mib);
    EXPECT_EQ(HttpGetString(plain.WideUrl("/over")), "");
    EXPECT_EQ(HttpGetString(plain.WideUrl("/endless")), "");
    EXPECT_LT(endlessSent.load(), uint64_t{1} << 30);
}

}  // namespace
