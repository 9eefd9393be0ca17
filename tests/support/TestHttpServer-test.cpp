/*
 * Checks TestHttpServer over real loopback sockets: what it records of a request, when it keeps or
 * closes a connection, and how it shuts down. Each test starts its own server; the first two send
 * raw bytes through Exchange() and check the reply and Requests(). The last one handles the socket
 * itself, because it needs the connection open while the server is destroyed.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

// Sends `request` on a fresh connection and reads until the server closes it.
std::string Exchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<long>(request.size()));
    std::string reply;
    char buf[4096];
    long n;
    // recv() returns 0 only once the server ends the connection, so the request or its handler has
    // to ask for that; otherwise this loop would keep waiting.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

}  // namespace

// The server hands the handler the parsed request and keeps the exact bytes it received,
// chunked bodies included, so client tests can assert on the wire form.
TEST(TestHttpServer, RecordsRawRequestAndServesHandlers) {
    TestHttpServer server;
    server.Handle("/post", [](const HttpRequest& req, HttpConnection& c) {
        // The Connection header here is only reply text; Close() is what makes the server end the
        // connection.
        c.Send(testsupport::Response(201, "got " + req.body, "X-A: 1\r\nConnection: close\r\n"));
        c.Close();
    });
    std::string request =
        "POST /post?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    std::string reply = Exchange(server.Port(), request);
    // 201 has no entry in the reason table, hence "Status"; the body is 4 + 5 = 9 bytes long.
    EXPECT_EQ(reply,
              "HTTP/1.1 201 Status\r\nX-A: 1\r\nConnection: close\r\nContent-Length: 9\r\n\r\n"
              "got abcde");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw, request);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/post?q=1");
    EXPECT_EQ(reqs[0].Path(), "/post");
    EXPECT_EQ(reqs[0].Header("host"), "x");
    EXPECT_EQ(reqs[0].body, "abcde");
}

TEST(TestHttpServer, KeepsConnectionForNextRequestAndAnswersUnknownPathWith404) {
    TestHttpServer server;
    server.Handle("/a", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(200, "A"));
    });
    // Both requests go out in one send, so the second may already be buffered while the first is
    // served. Only the second asks to close, which lets Exchange() return.
    std::string reply = Exchange(server.Port(),
                                 "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
    EXPECT_NE(reply.find("HTTP/1.1 404"), std::string::npos);
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A stalled handler does not hold up the server's shutdown.
TEST(TestHttpServer, StopsWhileHandlerPauses) {
    auto server = std::make_unique<TestHttpServer>();
    server->Handle("/stall",
                   [](const HttpRequest&, HttpConnection& c) { c.Pause(std::chrono::hours(1)); });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server->Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /stall HTTP/1.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    // The request is recorded just before its handler runs, so the reset may come shortly before
    // or during the pause; Pause() returns early in both cases.
    while (server->Requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.reset();
    char c;
    // 0 is an orderly end and -1 an error such as a reset; both show that the connection is over.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}
