/*
 * Checks the header set in both directions: building request lines from defaults and added values,
 * and reading a response block back into status and headers. The set is sorted by name and
 * case-sensitive, and the order of calls matters, because asking for the lines stores the defaults
 * in it.
 */
#include "http/HttpHeader.h"

#include <gtest/gtest.h>

namespace {

const std::string kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.4044.92 Safari/537.36";

TEST(HttpHeader, DefaultLinesInByteOrderAndKept) {
    CHttpHeader h;
    std::string expected =
        "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n"
        "User-Agent: " +
        kAgent + "\r\n";
    EXPECT_EQ(h.GetHeaderLines(), expected);
    EXPECT_EQ(h.GetHeader("Connection"), "Keep-Alive");
    // Added lines sort by bytes: upper case before lower case, "Content-Type" and "Host"
    // between "Connection" and "User-Agent".
    h.AddHeader("Host", "example.org");
    h.AddHeader("Content-Type", "text/plain");
    h.AddHeader("accept", "lower");
    // "accept" stands beside "Accept" as a header of its own, since names are compared byte by
    // byte.
    EXPECT_EQ(h.GetHeaderLines(),
              "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\nConnection: Keep-Alive\r\n"
              "Content-Type: text/plain\r\nHost: example.org\r\nUser-Agent: " +
                  kAgent + "\r\naccept: lower\r\n");
}

TEST(HttpHeader, FirstValueWinsAndEmptyPartsChangeNothing) {
    CHttpHeader early;
    // Added before the defaults are filled in, so this value takes the place of the default agent.
    early.AddHeader("User-Agent", "mine");
    early.AddHeader("User-Agent", "second");
    early.AddHeader("", "x");
    early.AddHeader("X-Empty", "");
    EXPECT_EQ(early.GetHeaderLines().find("User-Agent: mine\r\n") != std::string::npos, true);
    EXPECT_EQ(early.GetHeader("X-Empty"), "");

    CHttpHeader late;
    // Called for its effect: it stores the defaults, so the AddHeader after it finds User-Agent
    // taken and changes nothing. SetHeader is the call that replaces a value.
    late.GetHeaderLines();
    late.AddHeader("User-Agent", "mine");
    EXPECT_EQ(late.GetHeader("User-Agent"), kAgent);
    late.SetHeader("Host", "a");
    late.SetHeader("Host", "b");
    EXPECT_EQ(late.GetHeader("Host"), "b");
}

TEST(HttpHeader, BuildRequestEndsWithOneEmptyLine) {
    CHttpHeader h;
    h.SetPath("/a");
    EXPECT_EQ(h.BuildRequest(),
              "GET /a HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN,zh;q=0.9\r\n"
              "Connection: Keep-Alive\r\nUser-Agent: " +
                  kAgent + "\r\n\r\n");
    EXPECT_EQ(h.GetVersion(), "HTTP/1.1");
}

TEST(HttpHeader, ParseResponseStatusLineForms) {
    struct Case {
        std::string block;
        std::string version;
        int status;
        std::string reason;
    };
    // A status that is not a number reads as 0. When no text follows the status, the reason is the
    // whole line, so "500" alone serves as version, status and reason. Even an empty block returns
    // true.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5", "HTTP/1.1", 200, "OK"},
        {"HTTP/1.1 404 Not Found Here", "HTTP/1.1", 404, "Not Found Here"},
        {"HTTP/1.0 302", "HTTP/1.0", 302, "HTTP/1.0 302"},
        {"HTTP/1.1 abc def", "HTTP/1.1", 0, "def"},
        {"500", "500", 500, "500"},
        {"", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        CHttpHeader h;
        EXPECT_TRUE(h.ParseResponse(c.block));
        EXPECT_EQ(h.GetVersion(), c.version);
        EXPECT_EQ(h.GetStatus(), c.status);
        EXPECT_EQ(h.GetReason(), c.reason);
    }
}

TEST(HttpHeader, ParseResponseLines) {
    CHttpHeader h;
    // The separator is a colon and one space. Of the three spaces after "X-Spaced:" one belongs to
    // it and two stay in the value, as does the trailing one. "X-Colon:no-space" has no separator,
    // so the line is skipped, and the first of two equal names wins.
    h.ParseResponse(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Spaced:   v \r\nX-Twice: 1\r\n"
        "X-Twice: 2\r\nno separator\r\nX-Colon:no-space");
    EXPECT_EQ(h.GetHeader("Content-Length"), "5");
    EXPECT_EQ(h.GetHeader("content-length"), "");
    EXPECT_EQ(h.GetHeader("X-Spaced"), "  v ");
    EXPECT_EQ(h.GetHeader("X-Twice"), "1");
    EXPECT_EQ(h.GetHeader("X-Colon"), "");
}

}  // namespace
