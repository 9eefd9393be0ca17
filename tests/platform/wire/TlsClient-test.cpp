#include "platform/wire/TlsClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>  // setenv
#include <string>
#include <vector>

#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace {

using testsupport::TestHttpServer;

struct Handshake {
    bool ok = false;
    wire::CertProblem problem = wire::CertProblem::None;
};

// One blocking TLS connection to 127.0.0.1:port that names `host`, then a GET so that
// the server records the name the client sent.
Handshake Connect(SSL_CTX* ctx, uint16_t port, const std::string& host, bool verify) {
    Handshake out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};  // bounds the test should the server never answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx);
    EXPECT_TRUE(wire::PrepareTlsClient(ssl, host, verify));
    SSL_set_fd(ssl, fd);
    out.ok = SSL_connect(ssl) == 1;
    out.problem = wire::ClassifyVerifyResult(SSL_get_verify_result(ssl));
    if (out.ok) {
        std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
    }
    SSL_free(ssl);
    ::close(fd);
    wire::TlsErrorText();
    return out;
}

class WireTls : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("SSL_CERT_FILE"); }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(WireTls, ChecksTheChainTheNameAndSendsTheServerName) {
    const auto& pki = testsupport::Pki();
    struct Case {
        const char* name;
        testsupport::CertAndKey cert;
        std::string host;
        bool verify;
        bool ok;
        wire::CertProblem problem;
        const char* sentName;  // what the server saw in SNI
    };
    const std::vector<Case> cases = {
        {"good, by name", pki.server, "localhost", true, true, wire::CertProblem::None,
         "localhost"},
        {"good, by address: no SNI", pki.server, "127.0.0.1", true, true, wire::CertProblem::None,
         ""},
        {"wrong name", pki.wrongName, "localhost", true, false, wire::CertProblem::Name, ""},
        {"wrong address", pki.wrongName, "127.0.0.1", true, false, wire::CertProblem::Name, ""},
        {"expired", pki.expired, "127.0.0.1", true, false, wire::CertProblem::Date, ""},
        {"self-signed", pki.selfSigned, "127.0.0.1", true, false, wire::CertProblem::Untrusted, ""},
        {"untrusted root", pki.untrusted, "127.0.0.1", true, false, wire::CertProblem::Untrusted,
         ""},
        {"untrusted root, unchecked", pki.untrusted, "localhost", false, true,
         wire::CertProblem::Untrusted, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(TestHttpServer::Tls(c.cert.cert, c.cert.key));
        server.Handle("/", [](const testsupport::HttpRequest&, testsupport::HttpConnection& conn) {
            conn.Send(testsupport::Response(200, "ok"));
        });
        wire::TlsClientOptions options;
        options.verify = c.verify;
        options.extraCaFile = pki.ca.cert;
        wire::TlsContext ctx = wire::MakeTlsClientContext(options);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
        Handshake h = Connect(ctx.get(), server.Port(), c.host, c.verify);
        EXPECT_EQ(h.ok, c.ok);
        if (c.verify || c.ok) {
            EXPECT_EQ(h.problem, c.problem);
        }
        if (c.ok) {
            ASSERT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(server.Requests()[0].serverName, c.sentName);
        }
    }
}

// The test root is trusted only through SSL_CERT_FILE or the context's own extra file.
TEST_F(WireTls, TrustsWhatSslCertFileAdds) {
    const auto& pki = testsupport::Pki();
    TestHttpServer server(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    server.Handle("/", [](const testsupport::HttpRequest&, testsupport::HttpConnection& conn) {
        conn.Send(testsupport::Response(200, "ok"));
    });
    {
        wire::TlsContext ctx = wire::MakeTlsClientContext({});
        ASSERT_TRUE(ctx);
        Handshake h = Connect(ctx.get(), server.Port(), "localhost", true);
        EXPECT_FALSE(h.ok);
        EXPECT_EQ(h.problem, wire::CertProblem::Untrusted);
    }
    // Only the test CA in the file: the system's roots stay loaded beside it.
    ::setenv("SSL_CERT_FILE", pki.ca.cert.c_str(), 1);
    wire::TlsContext ctx = wire::MakeTlsClientContext({});
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(Connect(ctx.get(), server.Port(), "localhost", true).ok);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    EXPECT_GT(sk_X509_OBJECT_num(objects), 1) << "the system's bundle was not loaded";
}

TEST_F(WireTls, ANamedBundleThatDoesNotLoadIsAnError) {
    wire::TlsClientOptions options;
    options.extraCaFile = "/nonexistent/bundle.pem";
    std::string error;
    EXPECT_FALSE(wire::MakeTlsClientContext(options, &error));
    EXPECT_NE(error.find("/nonexistent/bundle.pem"), std::string::npos);
}

}  // namespace
