// The engine's parts: URLs, the record's bencode, the piece map, response heads.
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/multidl/Session.h"
#include "platform/wire/ResponseParser.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace multidl;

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
        auto u = ParseEngineUrl(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->Target(), c.target);
        EXPECT_EQ(u->ToString(), c.out);
    }
    for (const char* bad : {"", "ftp://h/x", "https://", "http://h:0/", "http://h:70000/",
                            "http://h/a b", "https://[::1/", "/relative", "http://h/\r\nX: 1"})
        EXPECT_FALSE(ParseEngineUrl(bad)) << bad;
}

TEST(Url, ResolvesLocations) {
    auto base = *ParseEngineUrl("https://h:1/dir/file?q");
    struct Case {
        const char* loc;
        const char* out;
    } cases[] = {
        {"/other", "https://h:1/other"},
        {"next", "https://h:1/dir/next"},
        {"../up", "https://h:1/up"},
        {"?z", "https://h:1/dir/file?z"},
        {"//g:2/x", "https://g:2/x"},
        {"http://k/y", "http://k/y"},
        // A scheme counts only at the start: these are paths with a URL in their query.
        {"/g?from=http://x/", "https://h:1/g?from=http://x/"},
        {"g?u=https://evil:444/p", "https://h:1/dir/g?u=https://evil:444/p"},
        {"#part", "https://h:1/dir/file?q#part"},
        {"HTTPS://K:3", "https://K:3/"},
    };
    for (const auto& c : cases) {
        auto u = ResolveEngineLocation(base, c.loc);
        ASSERT_TRUE(u) << c.loc;
        EXPECT_EQ(u->ToString(), c.out) << c.loc;
    }
    for (const char* bad : {"", "mailto:x@y", "g:h", "/a b"})
        EXPECT_FALSE(ResolveEngineLocation(base, bad)) << bad;
}

TEST(ResumeRecord, EncodesTheKeysInOrderAndReadsThemBack) {
    ResumeRecord r;
    r.fileSize = 100000;
    r.pieceSize = 16384;
    r.pieceNum = 7;
    r.bitfield = std::string(1, char(0xA4));
    r.finalUrl = "https://h/f";
    r.url = "https://h/start";
    r.validator = "\"e\"";
    std::string text = r.encode();
    EXPECT_EQ(text,
              "d8:bitfield1:\xA4"
              "9:file_sizei100000e9:final_url11:https://h/f"
              "9:piece_numi7e10:piece_sizei16384e3:url15:https://h/start9:validator3:\"e\"e");
    // The server's own ETag and date, kept beside the validator, in their key order.
    r.etag = "W/\"w\"";
    r.lastModified = "D";
    std::string withIdentity = r.encode();
    EXPECT_NE(withIdentity.find("8:bitfield1:\xA4"
                                "4:etag5:W/\"w\"9:file_size"),
              std::string::npos)
        << withIdentity;
    EXPECT_NE(withIdentity.find("https://h/f13:last_modified1:D9:piece_num"), std::string::npos)
        << withIdentity;
    auto identity = ResumeRecord::decode(withIdentity);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->etag, r.etag);
    EXPECT_EQ(identity->lastModified, r.lastModified);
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
    ASSERT_TRUE(ResumeRecord::decode(good.encode()));
    auto with = [&](auto change) {
        ResumeRecord r = good;
        change(r);
        return r.encode();
    };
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

// Sizes near INT64_MAX must not overflow on the way to the piece count (UBSan watches).
TEST(ResumeRecord, HugeSizesNeitherOverflowNorPass) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t fileSize, pieceSize, pieceNum;
    } cases[] = {
        {kMax, 1, kMax},
        {kMax, 16384, kMax / 16384 + 1},
        {kMax - 1, std::numeric_limits<int32_t>::max(),
         kMax / std::numeric_limits<int32_t>::max() + 1},
    };
    for (const auto& c : cases) {
        ResumeRecord r;
        r.fileSize = c.fileSize;
        r.pieceSize = c.pieceSize;
        r.pieceNum = c.pieceNum;
        r.bitfield = "\xff";  // far too short for so many pieces
        r.url = "u";
        EXPECT_FALSE(ResumeRecord::decode(r.encode())) << c.fileSize << " " << c.pieceSize;
    }
    EXPECT_EQ(CeilDiv(kMax, 1), kMax);
    EXPECT_EQ(CeilDiv(kMax, 2), kMax / 2 + 1);
    EXPECT_EQ(CeilDiv(kMax - 1, kMax), 1);
    EXPECT_EQ(CeilDiv(0, 7), 0);
    EXPECT_GT(ResumeRecord::largestSize(kMax, 1), kMax / 8);
}

// The bound on a record's size admits every valid record of the file, with room for long
// URLs and validators, and no more than that.
TEST(ResumeRecord, LargestSizeAdmitsEveryValidRecordOfItsFile) {
    for (int64_t fileSize :
         {int64_t(0), int64_t(1), int64_t(100000), int64_t(1) << 30, (int64_t(1) << 40) + 5}) {
        ResumeRecord r;
        r.fileSize = fileSize;
        r.pieceSize = kSmallestAutoPiece;
        r.pieceNum = CeilDiv(fileSize, r.pieceSize);
        r.bitfield = std::string(size_t(CeilDiv(r.pieceNum, 8)), '\0');
        r.url = "https://downloads.example/" + std::string(8000, 'u');
        r.finalUrl = "https://cdn.example/" + std::string(8000, 'f');
        r.validator = r.etag = "\"" + std::string(1000, 'e') + "\"";
        r.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
        int64_t cap = ResumeRecord::largestSize(fileSize, kSmallestAutoPiece);
        EXPECT_LE(int64_t(r.encode().size()), cap) << fileSize;
        EXPECT_LE(cap, int64_t(r.bitfield.size()) + ResumeRecord::kRecordOverhead) << fileSize;
    }
}

TEST(PieceMap, HandsOutRunsAndTakesBackUnfinishedPieces) {
    PieceMap m(10 * 100 + 1, 100);  // 11 pieces, the last one byte long
    EXPECT_EQ(m.pieceCount(), 11);
    EXPECT_EQ(m.pieceEnd(10), 1001);
    multidl::Run a = m.getRun(4), b = m.getRun(4), c = m.getRun(4);
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(b.first, 4);
    EXPECT_EQ(c.first, 8);
    EXPECT_EQ(c.end, 11);
    EXPECT_TRUE(m.getRun(4).empty());
    m.complete(4);
    m.complete(5);
    m.cancel(4, 8);  // pieces 6 and 7 go back
    multidl::Run d = m.getRun(8);
    EXPECT_EQ(d.first, 6);
    EXPECT_EQ(d.end, 8);
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9})
        m.complete(i);
    EXPECT_FALSE(m.allDone());
    m.complete(10);
    EXPECT_TRUE(m.allDone());
    EXPECT_EQ(m.doneBytes(), 1001);

    PieceMap n(1001, 100);
    ASSERT_TRUE(n.loadBitfield(std::string("\x81\x20", 2)));  // pieces 0, 7, 10
    EXPECT_TRUE(n.done(0) && n.done(7) && n.done(10) && !n.done(1));
    EXPECT_EQ(n.bitfield(), std::string("\x81\x20", 2));
    EXPECT_EQ(n.getRun(20).first, 1);
    EXPECT_FALSE(n.loadBitfield("x"));
}

TEST(PieceMap, AutomaticPieceSizeGrowsWithTheFile) {
    EXPECT_EQ(AutoPieceSize(0), 16 * 1024);
    EXPECT_EQ(AutoPieceSize(4 << 20), 16 * 1024);
    EXPECT_EQ(AutoPieceSize(64 << 20), 256 * 1024);
    EXPECT_EQ(AutoPieceSize(int64_t(8) << 30), 1024 * 1024);
}

// The response head as the engine reads it through the shared parser: split anywhere, interim
// answers passed over, the Content-Range taken apart.
TEST(ResponseHead, ParsesHeadsSplitAnywhere) {
    const std::string head =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\n"
        "Content-Length: 10\r\nETag: \"x\"\r\nConnection: Keep-Alive, close\r\n\r\nBODY";
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        wire::ResponseParser parser;
        parser.Reset();
        size_t cut = rng() % head.size();
        std::string pending = head.substr(0, cut);
        size_t used = 0;
        auto first = parser.ReadHead(pending, used);
        pending.erase(0, used);
        if (cut < head.size() - 4) {
            EXPECT_EQ(first, wire::ResponseParser::Result::More) << cut;
        }
        pending += head.substr(cut);
        ASSERT_EQ(parser.ReadHead(pending, used), wire::ResponseParser::Result::Done);
        EXPECT_EQ(pending.substr(used), "BODY");
        const auto& h = parser.Head();
        EXPECT_EQ(h.status, 206);
        ContentRange cr;
        ASSERT_TRUE(ParseContentRange(*h.Find("content-range"), cr));
        EXPECT_EQ(cr.first, 10);
        EXPECT_EQ(cr.last, 19);
        EXPECT_EQ(cr.total, 100);
        EXPECT_EQ(parser.ContentLength().value_or(0), 10u);
        EXPECT_FALSE(parser.KeepAlive());
        EXPECT_EQ(*h.Find("etag"), "\"x\"");
    }
    wire::ResponseParser parser;
    parser.Reset();
    size_t used;
    EXPECT_EQ(parser.ReadHead("SMTP nonsense\r\n\r\n", used),
              wire::ResponseParser::Result::Malformed);
    ContentRange cr;
    for (const char* bad :
         {"bytes 9-5/100", "bytes 0-100/100", "items 0-1/5", "bytes 1-2", "bytes -1-2/5"})
        EXPECT_FALSE(ParseContentRange(bad, cr)) << bad;
    ASSERT_TRUE(ParseContentRange("bytes 0-4/*", cr));
    EXPECT_EQ(cr.total, -1);
}
