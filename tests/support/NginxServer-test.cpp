/*
 * Starts real nginx servers on the loopback address and talks to them over raw sockets and
 * OpenSSL. The fixture lays out a small document root, each test starts servers over it, and
 * PlainGet or TlsGet returns the whole reply, headers included, for the test to search. Covered
 * are byte ranges, added configuration, shutdown with the object, and a configuration nginx
 * rejects.
 */
#include "support/NginxServer.h"

#include "support/TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A failed connect is recorded as a test failure but the descriptor is still returned; the caller
// closes it.
int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
}

std::string PlainGet(uint16_t port, const std::string& request) {
    int fd = Connect(port);
    EXPECT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string reply;
    char buf[4096];
    // Reads until the server closes the connection, so the request must make it do so: HTTP/1.0
    // without keep-alive, or "Connection: close" under HTTP/1.1. Otherwise the loop waits until
    // the server gives up on the idle connection.
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
        reply.append(buf, n);
    ::close(fd);
    return reply;
}

// An HTTPS request that checks the chain against the test CA and the host name.
std::string TlsGet(uint16_t port, const std::string& request, long* verifyResult) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, testsupport::Pki().ca.cert.c_str(), nullptr);
    // With peer checking on, a chain that does not verify fails the handshake. The reply then
    // stays empty and the verify result tells why. The expected host name must also be set before
    // SSL_connect, which checks it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set1_host(ssl, "127.0.0.1");
    int fd = Connect(port);
    SSL_set_fd(ssl, fd);
    std::string reply;
    if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, request.data(), int(request.size()));
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;)
            reply.append(buf, n);
    }
    *verifyResult = SSL_get_verify_result(ssl);
    // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it
    // and it is closed separately.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return reply;
}

class NginxServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folders.
        root_ = std::filesystem::temp_directory_path() /
                ("nginx-root-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "noranges");
        // Each digit equals its own offset, so a range can be read off the body: bytes 2-4, both
        // ends included, are "234".
        std::ofstream(root_ / "a.txt") << "0123456789";
        std::ofstream(root_ / "noranges" / "b.txt") << "abcdefghij";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(NginxServerTest, ServesRangesOverVerifiedTlsAndPlainHttp) {
    testsupport::NginxServer nginx({.root = root_.string(), .plainHttp = true});
    // Starts at a value other than X509_V_OK, which is 0, so the check below cannot pass on an
    // untouched variable.
    long verify = -1;
    std::string tls = TlsGet(nginx.httpsPort(),
                             "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-4\r\n"
                             "Connection: close\r\n\r\n",
                             &verify);
    EXPECT_EQ(verify, X509_V_OK);
    EXPECT_NE(tls.find("206 Partial Content"), std::string::npos) << tls;
    EXPECT_NE(tls.find("Content-Range: bytes 2-4/10"), std::string::npos) << tls;
    EXPECT_EQ(tls.substr(tls.size() - 3), "234");

    std::string plain =
        PlainGet(nginx.httpPort(), "GET /a.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(plain.find("200 OK"), std::string::npos) << plain;
    EXPECT_EQ(plain.substr(plain.size() - 10), "0123456789");
    EXPECT_EQ(nginx.httpUrl("/a.txt"),
              "http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/a.txt");
}

TEST_F(NginxServerTest, ExtraServerConfigTakesEffect) {
    // max_ranges 0 turns ranges off for that folder, so a Range header like the one that brings a
    // 206 for a.txt gets a plain 200 here.
    testsupport::NginxServer nginx({.root = root_.string(),
                                    .plainHttp = true,
                                    .serverConfig = "location /noranges/ { max_ranges 0; }\n"
                                                    "location = /hop { return 302 /a.txt; }"});
    std::string r =
        PlainGet(nginx.httpPort(), "GET /noranges/b.txt HTTP/1.0\r\nRange: bytes=2-4\r\n\r\n");
    EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
    r = PlainGet(nginx.httpPort(), "GET /hop HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.find("302"), std::string::npos) << r;
    EXPECT_NE(r.find("/a.txt"), std::string::npos) << r;
}

TEST_F(NginxServerTest, StopsOnDestructionAndTwoRunSideBySide) {
    uint16_t port = 0;
    {
        testsupport::NginxServer a({.root = root_.string()});
        testsupport::NginxServer b({.root = root_.string()});
        EXPECT_NE(a.httpsPort(), b.httpsPort());
        // Kept outside the block because the server object is gone when the port is tried again.
        port = a.httpsPort();
        EXPECT_TRUE(std::filesystem::exists(a.dir() + "/nginx.conf"));
    }
    // Connect() is not used here because it expects success, while this connection has to fail.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

TEST_F(NginxServerTest, BadConfigThrowsWithTheLog) {
    // An unknown directive makes the constructor itself throw. The commas between the braces lie
    // inside the constructor's parentheses, so the macro still sees one argument.
    EXPECT_THROW(testsupport::NginxServer({.root = root_.string(), .serverConfig = "bogus;"}),
                 std::runtime_error);
}

}  // namespace
