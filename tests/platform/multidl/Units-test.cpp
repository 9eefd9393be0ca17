// The engine's parts: URLs, the record's bencode, the piece map, response heads.
#include "platform/multidl/HttpHead.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/multidl/Url.h"

#include <gtest/gtest.h>

#include <random>

using namespace multidl;

// Pins down what is normalised and what is kept. The scheme becomes lower case while the host
// keeps its spelling, an absent port stays empty instead of turning into a default, and an absent
// path becomes "/". User info and fragment survive in str() but stay out of host and target, and
// IPv6 brackets are dropped from host and put back by str().
TEST(Url, ParsesAndWritesBackItsParts) {
    struct Case {
        const char* in;
        const char* host;
        const char* port;
        const char* target;
        const char* out;
    } cases[] = {
        {"https://127.0.0.1:8443/a/b.exe?x=1#frag", "127.0.0.1", "8443", "/a/b.exe?x=1",
         "https://127.0.0.1:8443/a/b.exe?x=1#frag"},
        {"HTTP://Example.com", "Example.com", "", "/", "http://Example.com/"},
        {"https://user:pw@[::1]:99/p", "::1", "99", "/p", "https://user:pw@[::1]:99/p"},
    };
    for (const auto& c : cases) {
        auto u = ParseUrl(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target(), c.target);
        EXPECT_EQ(u->str(), c.out);
    }
    // Port 0 and 70000 lie on either side of the valid range 1 to 65535. The others have no
    // scheme, a foreign scheme, no host, a raw space or an unclosed bracket.
    for (const char* bad : {"", "ftp://h/x", "https://", "http://h:0/", "http://h:70000/",
                            "http://h/a b", "https://[::1/"})
        EXPECT_FALSE(ParseUrl(bad)) << bad;
}

// The base has a directory, a file and a query, so each form shows what it inherits: "next"
// replaces "file" and drops "?q", "?z" keeps the path, and "//g:2/x" keeps just the scheme.
TEST(Url, ResolvesLocations) {
    auto base = *ParseUrl("https://h:1/dir/file?q");
    struct Case {
        const char* loc;
        const char* out;
    } cases[] = {
        {"/other", "https://h:1/other"}, {"next", "https://h:1/dir/next"},
        {"../up", "https://h:1/up"},     {"?z", "https://h:1/dir/file?z"},
        {"//g:2/x", "https://g:2/x"},    {"http://k/y", "http://k/y"},
    };
    for (const auto& c : cases) {
        auto u = ResolveLocation(base, c.loc);
        ASSERT_TRUE(u) << c.loc;
        EXPECT_EQ(u->str(), c.out) << c.loc;
    }
}

TEST(ResumeRecord, EncodesTheKeysInOrderAndReadsThemBack) {
    ResumeRecord r;
    r.fileSize = 100000;
    r.pieceSize = 16384;
    r.pieceNum = 7;
    // 100000 bytes in pieces of 16384 make 7 pieces, so one byte holds the bits. 0xA4 is 10100100,
    // which marks pieces 0, 2 and 5 and leaves the spare lowest bit clear.
    r.bitfield = std::string(1, char(0xA4));
    r.finalUrl = "https://h/f";
    r.url = "https://h/start";
    r.validator = "\"e\"";
    std::string text = r.encode();
    // The literal is split after \xA4 because a hex escape takes in every hex digit that follows,
    // and the 9 of the next length would become part of it.
    EXPECT_EQ(text,
              "d8:bitfield1:\xA4"
              "9:file_sizei100000e9:final_url11:https://h/f"
              "9:piece_numi7e10:piece_sizei16384e3:url15:https://h/start9:validator3:\"e\"e");
    auto back = ResumeRecord::decode(text + "trailing bytes are ignored");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bitfield, r.bitfield);
    EXPECT_EQ(back->fileSize, r.fileSize);
    EXPECT_EQ(back->url, r.url);
    EXPECT_EQ(back->validator, r.validator);
}

TEST(ResumeRecord, RejectsRecordsThatDisagreeWithThemselves) {
    ResumeRecord good;
    good.fileSize = 100000;
    good.pieceSize = 16384;
    good.pieceNum = 7;
    good.bitfield = std::string(1, char(0xFE));
    good.url = "u";
    // The unchanged record must decode, or the rejections below could all have some other cause.
    ASSERT_TRUE(ResumeRecord::decode(good.encode()));
    auto with = [&](auto change) {
        ResumeRecord r = good;
        change(r);
        return r.encode();
    };
    // Seven pieces leave one spare bit: 0xFE sets the seven real ones and 0xFF the spare one too.
    // The raw texts are a cut-off record, a bare integer, a dictionary with one key, and a record
    // buried under 200 opened lists.
    std::string bad[] = {
        with([](ResumeRecord& r) { r.pieceNum = 8; }),
        with([](ResumeRecord& r) { r.pieceSize = 0; }),
        with([](ResumeRecord& r) { r.bitfield += 'x'; }),
        with([](ResumeRecord& r) { r.bitfield = std::string(1, char(0xFF)); }),  // spare bit
        with([](ResumeRecord& r) { r.fileSize = -1; }),
        good.encode().substr(0, 20),
        "i5e",
        "d9:file_sizei5ee",
        std::string(200, 'l') + good.encode(),
    };
    for (const auto& b : bad)
        EXPECT_FALSE(ResumeRecord::decode(b)) << b;
}

TEST(PieceMap, HandsOutRunsAndTakesBackUnfinishedPieces) {
    PieceMap m(10 * 100 + 1, 100);  // 11 pieces, the last one byte long
    EXPECT_EQ(m.pieceCount(), 11);
    EXPECT_EQ(m.pieceEnd(10), 1001);
    // Runs are half open: 0 to 4, 4 to 8, and 8 to 11, where the file's end cuts the third one
    // short.
    multidl::Run a = m.getRun(4), b = m.getRun(4), c = m.getRun(4);
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(b.first, 4);
    EXPECT_EQ(c.first, 8);
    EXPECT_EQ(c.end, 11);
    // Nothing is complete yet, but pieces that are handed out are not given to a second caller.
    EXPECT_TRUE(m.getRun(4).empty());
    m.complete(4);
    m.complete(5);
    m.cancel(4, 8);  // pieces 6 and 7 go back
    // Eight pieces are asked for and two come back, since 4 and 5 are done and 8 onwards still
    // belongs to run c.
    multidl::Run d = m.getRun(8);
    EXPECT_EQ(d.first, 6);
    EXPECT_EQ(d.end, 8);
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9})
        m.complete(i);
    EXPECT_FALSE(m.allDone());
    m.complete(10);
    EXPECT_TRUE(m.allDone());
    // The last piece counts with its real length: 10 x 100 + 1.
    EXPECT_EQ(m.doneBytes(), 1001);

    PieceMap n(1001, 100);
    // The highest bit comes first: 0x81 sets bits 0 and 7 of the first byte, and 0x20 sets bit 2
    // of the second, which is piece 8 + 2.
    ASSERT_TRUE(n.loadBitfield(std::string("\x81\x20", 2)));  // pieces 0, 7, 10
    EXPECT_TRUE(n.done(0) && n.done(7) && n.done(10) && !n.done(1));
    EXPECT_EQ(n.bitfield(), std::string("\x81\x20", 2));
    EXPECT_EQ(n.getRun(20).first, 1);
    EXPECT_FALSE(n.loadBitfield("x"));
}

// 4 MiB and 64 MiB both come out at 256 pieces. At 8 GiB the same count would need pieces of 32
// MiB, but the size is 1 MiB there.
TEST(PieceMap, AutomaticPieceSizeGrowsWithTheFile) {
    EXPECT_EQ(AutoPieceSize(0), 16 * 1024);
    EXPECT_EQ(AutoPieceSize(4 << 20), 16 * 1024);
    EXPECT_EQ(AutoPieceSize(64 << 20), 256 * 1024);
    EXPECT_EQ(AutoPieceSize(int64_t(8) << 30), 1024 * 1024);
}

TEST(HttpHead, ParsesHeadsSplitAnywhere) {
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\n"
        "Content-Length: 10\r\nETag: \"x\"\r\nConnection: Keep-Alive, close\r\n\r\nBODY";
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        HttpHead h;
        size_t used = 0;
        size_t cut = rng() % head.size();
        auto first = h.parse(head.substr(0, cut), used);
        // The last four bytes are "BODY", so a shorter cut ends inside the head. A later cut
        // already holds the full head, and its result is left unchecked.
        if (cut < head.size() - 4) {
            EXPECT_EQ(first, HttpHead::kIncomplete);
        }
        // The second call passes the whole text again, not just the rest, to the same object.
        ASSERT_EQ(h.parse(head, used), HttpHead::kDone);
        EXPECT_EQ(head.substr(used), "BODY");
        EXPECT_EQ(h.status(), 206);
        ContentRange cr;
        ASSERT_TRUE(h.contentRange(cr));
        EXPECT_EQ(cr.first, 10);
        EXPECT_EQ(cr.last, 19);
        EXPECT_EQ(cr.total, 100);
        EXPECT_EQ(h.contentLength(), 10);
        // When the list names both options, close wins.
        EXPECT_FALSE(h.keepAlive());
        EXPECT_EQ(*h.field("etag"), "\"x\"");
    }
    HttpHead h;
    size_t used;
    EXPECT_EQ(h.parse("SMTP nonsense\r\n\r\n", used), HttpHead::kMalformed);
    // The same object starts afresh after a malformed head. A range that ends before it begins
    // does not spoil the head; contentRange refuses it.
    ASSERT_EQ(h.parse("HTTP/1.1 206 X\r\nContent-Range: bytes 9-5/100\r\n\r\n", used),
              HttpHead::kDone);
    ContentRange cr;
    EXPECT_FALSE(h.contentRange(cr));
}
