#include "platform/wire/ResponseParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using wire::Framing;
using Result = wire::ResponseParser::Result;

struct Outcome {
    Result result = Result::More;  // Done when the whole response was taken
    int status = 0;
    int version = 0;
    std::string reason;
    Framing framing = Framing::None;
    std::string body;
    std::string raw;
    std::string field;  // the value of the field a row asks about
    bool keepAlive = false;
};

// Feeds `response` to a parser in the pieces that `cuts` makes, as a connection would
// hand them over, then ends the connection. `inPlace` takes the body through
// DecodeInPlace instead of ReadBody.
Outcome Feed(const std::string& response, const std::vector<size_t>& cuts, bool noBody,
             const char* fieldName, bool inPlace, size_t headLimit) {
    wire::ResponseParser parser(headLimit);
    parser.Reset(noBody);
    Outcome out;
    bool decided = false;
    std::string pending;  // wire bytes not yet consumed
    auto decide = [&](Result r) {
        out.result = r;
        decided = true;
    };
    // Takes what `pending` allows, until the parser wants more bytes or the outcome is known.
    auto pump = [&] {
        if (!parser.HeadDone()) {
            size_t used = 0;
            Result r = parser.ReadHead(pending, used);
            pending.erase(0, used);
            if (r != Result::Done) {
                if (r != Result::More)
                    decide(r);
                return;
            }
            const wire::ResponseHead& head = parser.Head();
            out.status = head.status;
            out.version = head.version;
            out.reason = head.reason;
            out.raw = head.raw;
            out.framing = parser.BodyFraming();
            out.keepAlive = parser.KeepAlive();
            if (const std::string* v = head.Find(fieldName))
                out.field = *v;
        }
        for (;;) {
            if (parser.Complete())
                return decide(Result::Done);
            Result r;
            bool progressed;
            if (inPlace) {
                size_t body = 0, left = 0;
                r = parser.DecodeInPlace(pending.data(), pending.size(), body, left);
                EXPECT_LE(body + left, pending.size());
                out.body.append(pending, 0, body);
                pending = pending.substr(body, left);
                progressed = false;  // it went as far as the bytes allow
            } else {
                size_t used = 0;
                std::string_view body;
                r = parser.ReadBody(pending, used, body);
                out.body.append(body);
                pending.erase(0, used);
                progressed = used > 0;
            }
            if (r != Result::More && r != Result::Done)
                return decide(r);
            if (r == Result::More && !progressed)
                return;
        }
    };
    size_t at = 0;
    for (size_t cut : cuts) {
        pending += response.substr(at, cut - at);
        at = cut;
        pump();
        if (decided)
            return out;
    }
    pending += response.substr(at);
    pump();
    if (!decided)
        decide(parser.HeadDone() ? parser.Finish() : Result::Cut);
    return out;
}

struct Row {
    const char* name;
    std::string response;
    Result result;
    int status;
    Framing framing;
    std::string body;
    const char* field = "";
    const char* fieldValue = "";
    bool noBody = false;
    size_t headLimit = 256 * 1024;
};

std::vector<Row> Rows() {
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 257);
    char hexSize[16];
    std::snprintf(hexSize, sizeof hexSize, "%zx", big.size());
    return {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b c \r\n\r\nhello", Result::Done,
         200, Framing::Length, "hello", "x-a", "b c"},
        {"large length", "HTTP/1.1 206 Partial Content\r\nContent-Length: 70000\r\n\r\n" + big,
         Result::Done, 206, Framing::Length, big},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10;ext=\"v\"\r\n"
         "0123456789abcdef\r\n" +
             std::string(hexSize) + "\r\n" + big + "\r\n0\r\nTrailer: x\r\n\r\n",
         Result::Done, 200, Framing::Chunked, "abc0123456789abcdef" + big},
        {"until close", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n" + big, Result::Done, 200,
         Framing::UntilClose, big, "server", "old"},
        {"interim answers passed over",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         Result::Done, 200, Framing::Length, "ok", "link", ""},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nxyz", Result::Done, 200,
         Framing::Length, "xyz"},
        {"no reason", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nx", Result::Done, 404,
         Framing::Length, "x"},
        {"empty lines before the status line",
         "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Result::Done, 200, Framing::None,
         ""},
        {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", Result::Done, 200,
         Framing::None, "", "content-length", "1000", true},
        {"204 and 304 have no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
         Result::Done, 304, Framing::None, ""},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
         Result::Done, 200, Framing::Length, "ab"},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", Result::Malformed, 0, Framing::None, ""},
        {"http/2 status line", "HTTP/2 200\r\n\r\n", Result::Malformed, 0, Framing::None, ""},
        {"http/1.2", "HTTP/1.2 200 OK\r\n\r\n", Result::Malformed, 0, Framing::None, ""},
        {"letters in the status", "HTTP/1.1 2x0 OK\r\n\r\n", Result::Malformed, 0, Framing::None,
         ""},
        {"space in a field name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", Result::Malformed, 0,
         Framing::None, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         Result::Malformed, 0, Framing::None, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Result::Malformed, 0,
         Framing::None, ""},
        {"length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
         "0\r\n\r\n",
         Result::Malformed, 0, Framing::None, ""},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
         Result::Malformed, 200, Framing::Chunked, ""},
        {"chunk size overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\nabc\r\n",
         Result::Malformed, 200, Framing::Chunked, ""},
        {"chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
         Result::Malformed, 200, Framing::Chunked, "abc"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         Result::Cut, 200, Framing::Chunked, "abc"},
        {"last chunk without its empty line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", Result::Cut, 200,
         Framing::Chunked, "abc"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Result::Cut, 200,
         Framing::Length, "abc"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Len", Result::Cut, 0, Framing::None,
         ""},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
         Result::TooLarge, 0, Framing::None, "", "", "", false, 4096},
        {"endless head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'),
         Result::TooLarge, 0, Framing::None, "", "", "", false, 4096},
    };
}

// Every row, whole and then split into random pieces (as SerenityOS's protocol tests
// do), through both ways of taking the body.
TEST(WireResponseParser, ReadsHeadsAndBodiesSplitAnywhere) {
    unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (const Row& row : Rows()) {
        for (int round = 0; round < 12; ++round) {
            std::vector<size_t> cuts;
            if (round == 1) {
                for (size_t i = 1; i < row.response.size() && i < 400; ++i)
                    cuts.push_back(i);  // byte by byte through the head and on
            } else if (round > 1) {
                int pieces = std::uniform_int_distribution<int>(1, 8)(rng);
                for (int i = 0; i < pieces; ++i)
                    cuts.push_back(
                        std::uniform_int_distribution<size_t>(0, row.response.size())(rng));
                std::sort(cuts.begin(), cuts.end());
            }
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + " round " + std::to_string(round) +
                             (inPlace ? " in place" : ""));
                Outcome o = Feed(row.response, cuts, row.noBody, row.field, inPlace, row.headLimit);
                EXPECT_EQ(o.result, row.result);
                EXPECT_EQ(o.status, row.status);
                if (row.result == Result::Done || row.status != 0) {
                    EXPECT_EQ(o.framing, row.framing);
                }
                EXPECT_EQ(o.body.size(), row.body.size());
                EXPECT_TRUE(o.body == row.body);
                if (*row.field) {
                    EXPECT_EQ(o.field, row.fieldValue);
                }
            }
        }
    }
}

TEST(WireResponseParser, KeepsTheHeadAsReceived) {
    const std::string head =
        "HTTP/1.0 302 Moved Here\r\nLocation: /x\r\nSet-Cookie: a=1\r\n"
        "set-cookie: b=2\r\n\r\n";
    wire::ResponseParser parser;
    parser.Reset();
    size_t used = 0;
    ASSERT_EQ(parser.ReadHead(head + "body", used), Result::Done);
    EXPECT_EQ(used, head.size());
    const wire::ResponseHead& h = parser.Head();
    EXPECT_EQ(h.raw, head);
    EXPECT_EQ(h.version, 10);
    EXPECT_EQ(h.VersionText(), "HTTP/1.0");
    EXPECT_EQ(h.reason, "Moved Here");
    ASSERT_EQ(h.fields.size(), 3u);
    EXPECT_EQ(h.fields[2].first, "set-cookie");
    EXPECT_EQ(*h.Find("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.Find("absent"), nullptr);
    EXPECT_FALSE(parser.KeepAlive());  // HTTP/1.0 without keep-alive
}

// What follows a complete response on a kept connection is the next response's and is
// left for it.
TEST(WireResponseParser, LeavesTheNextResponseAlone) {
    const std::string first =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz";
    std::string wireBytes = first + second;
    wire::ResponseParser parser;
    parser.Reset();
    size_t used = 0;
    ASSERT_EQ(parser.ReadHead(wireBytes, used), Result::Done);
    wireBytes.erase(0, used);
    size_t body = 0, left = 0;
    ASSERT_EQ(parser.DecodeInPlace(wireBytes.data(), wireBytes.size(), body, left), Result::Done);
    EXPECT_TRUE(parser.KeepAlive());
    EXPECT_EQ(wireBytes.substr(0, body), "ab");
    EXPECT_EQ(wireBytes.substr(body, left), second);
    parser.Reset();
    ASSERT_EQ(parser.ReadHead(wireBytes.substr(body, left), used), Result::Done);
    EXPECT_EQ(parser.ContentLength(), 1u);
}

}  // namespace
