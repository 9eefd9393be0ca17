// The HEAD size query sets no time-outs of its own, so the request's defaults bound it: a
// server that trickles its head a byte at a time holds it for the 30 s receive time-out at
// most, where it used to hold it for as long as it trickled.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "download/HttpDownload.h"
#include "support/TestHttpServer.h"

namespace {

using std::chrono::milliseconds;
using testsupport::HttpConnection;
using testsupport::HttpRequest;

TEST(SizeQuery, ATrickledHeadEndsTheQueryWithinTheReceiveTimeOut) {
    testsupport::UseTestTrust();
    struct Row {
        const char* name;
        int gapMs;         // between one byte of the head and the next
        int64_t size;      // what the query gives
        int minMs, maxMs;  // when it gives it
    };
    // The first head would take over a minute; the second arrives whole in about 5 s.
    const std::vector<Row> rows = {
        {"a byte every 250 ms", 250, 0, 30000, 40000},
        {"a byte every 20 ms", 20, 123, 0, 25000},
    };
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 123\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    struct Result {
        int64_t size;
        std::chrono::steady_clock::duration took;
        std::vector<HttpRequest> requests;
    };
    std::vector<std::future<Result>> running;
    for (const Row& row : rows)
        running.push_back(std::async(std::launch::async, [&head, gapMs = row.gapMs] {
            testsupport::TestHttpServer server;
            server.Handle("/setup.exe", [&head, gapMs](const HttpRequest&, HttpConnection& c) {
                testsupport::Trickle(c, head, milliseconds(gapMs));
            });
            auto start = std::chrono::steady_clock::now();
            Result r;
            r.size = GetHttpFileSize(server.WideUrl("/setup.exe"));
            r.took = std::chrono::steady_clock::now() - start;
            r.requests = server.Requests();
            return r;
        }));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        Result r = running[i].get();
        EXPECT_EQ(r.size, rows[i].size);
        EXPECT_GE(r.took, milliseconds(rows[i].minMs));
        EXPECT_LT(r.took, milliseconds(rows[i].maxMs));
        ASSERT_FALSE(r.requests.empty());
        EXPECT_EQ(r.requests.back().method, "HEAD");
    }
}

}  // namespace
