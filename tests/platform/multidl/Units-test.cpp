// The engine's parts: URLs, the record's bencode, the piece map, the scheduler, response
// heads, the file writer.
#include "platform/multidl/EngineTestUtil.h"
#include "platform/multidl/FileWriter.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/multidl/Scheduler.h"
#include "platform/multidl/Session.h"
#include "platform/wire/ResponseParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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

// The scheduler over a set of lanes that stand in for connections: pieces of 100 bytes.
namespace {

constexpr int64_t kPiece = 100;

Scheduler::Mode Verified() {
    Scheduler::Mode m;
    m.verified = true;
    return m;
}

}  // namespace

TEST(Scheduler, TheProbeAsksAloneAndNearTheEndEveryConnectionGetsAShare) {
    Scheduler s(kPiece, 8);
    s.addLanes(3);
    Scheduler::Mode unverified;
    EXPECT_FALSE(s.takeWork(s.lane(1), unverified));
    ASSERT_TRUE(s.takeWork(s.lane(0), unverified));
    EXPECT_TRUE(s.lane(0).probe);
    EXPECT_EQ(s.lane(0).reqFirst, 0);
    EXPECT_EQ(s.lane(0).reqLast, 8 * kPiece - 1);
    EXPECT_EQ(ProbeBytes(-1, 8), 1024 * 1024);

    struct Case {
        int64_t fileSize;
        int lanes;
        int retired;
        int64_t firstRun;  // pieces in the first run handed out
    };
    for (const Case& t : std::initializer_list<Case>{
             {100 * kPiece, 8, 0, 8},       // plenty left: a whole request's worth
             {10 * kPiece, 8, 0, 2},        // ten pieces over eight connections
             {10 * kPiece, 8, 6, 5},        // retired connections get no share
             {3 * kPiece - 1, 8, 0, 1}}) {  // fewer pieces than connections; the last is short
        Scheduler s(kPiece, 8);
        s.addLanes(t.lanes);
        for (int i = 0; i < t.retired; ++i)
            s.lane(t.lanes - 1 - i).phase = Lane::Phase::retired;
        s.plan(t.fileSize, kPiece);
        Lane& l = s.lane(0);
        ASSERT_TRUE(s.takeWork(l, Verified())) << t.fileSize;
        EXPECT_EQ(l.run.first, 0);
        EXPECT_EQ(l.run.end, t.firstRun) << t.fileSize << " " << t.lanes << " " << t.retired;
        EXPECT_EQ(l.reqFirst, 0);
        EXPECT_EQ(l.reqLast, std::min(t.firstRun * kPiece, t.fileSize) - 1);
        EXPECT_EQ(l.runEndByte, l.reqLast + 1);
        EXPECT_FALSE(l.probe);
    }
}

// With the queue empty, a connection that asks takes the second half of the largest run still
// ahead of another busy one, measured from the bytes already received.
TEST(Scheduler, StealsTheSecondHalfOfTheLargestRunAheadOfAnother) {
    struct Case {
        const char* what;
        Lane::Phase phase0;
        int64_t offset0, fill0;  // lane 0's progress in run [0, 8)
        Lane::Phase phase1;
        int64_t cursor1, offset1;  // lane 1's in run [8, 16)
        int donor;                 // -1: none
        multidl::Run taken;
    };
    using P = Lane::Phase;
    for (const Case& t : std::initializer_list<Case>{
             {"bytes not yet written count", P::receiving, 200, 50, P::asking, 8, 800, 1, {12, 16}},
             {"the receiving one has more left", P::receiving, 0, 0, P::asking, 11, 800, 0, {4, 8}},
             {"a waiting one is no donor", P::waiting, 0, 0, P::asking, 13, 800, 1, {15, 16}},
             {"a last piece is not split", P::receiving, 750, 0, P::idle, 8, 800, -1, {}},
             {"progress of a body, not its cursor",
              P::receiving,
              700,
              0,
              P::receiving,
              8,
              1450,
              1,
              {15, 16}}}) {
        Scheduler s(kPiece, 8);
        s.addLanes(3);
        PieceMap& m = s.plan(24 * kPiece, kPiece);
        for (Lane& l : s.lanes()) {
            l.run = m.getRun(8);
            l.pieceCursor = l.run.first;
            l.runEndByte = m.pieceEnd(l.run.end - 1);
        }
        ASSERT_EQ(s.lane(1).run.first, 8);
        s.lane(0).phase = t.phase0;
        s.lane(0).bodyOffset = t.offset0;
        s.lane(0).bodyFill = size_t(t.fill0);
        s.lane(1).phase = t.phase1;
        s.lane(1).pieceCursor = t.cursor1;
        s.lane(1).bodyOffset = t.offset1;
        Lane& thief = s.lane(2);
        thief.phase = P::idle;
        thief.run = {};  // its own run is done
        bool took = s.takeWork(thief, Verified());
        ASSERT_EQ(took, t.donor >= 0) << t.what;
        if (!took)
            continue;
        EXPECT_EQ(thief.run.first, t.taken.first) << t.what;
        EXPECT_EQ(thief.run.end, t.taken.end) << t.what;
        EXPECT_EQ(thief.reqFirst, t.taken.first * kPiece) << t.what;
        EXPECT_EQ(thief.reqLast, t.taken.end * kPiece - 1) << t.what;
        const Lane& donor = s.lane(t.donor);
        EXPECT_EQ(donor.run.end, t.taken.first) << t.what;
        EXPECT_EQ(donor.runEndByte, t.taken.first * kPiece) << t.what;
        const Lane& other = s.lane(1 - t.donor);
        EXPECT_EQ(other.run.end - other.run.first, 8) << t.what;
    }
}

TEST(Scheduler, GivesBackWhatIsUnfinishedAndUncountsAHalfWrittenPiece) {
    Scheduler s(kPiece, 8);
    s.addLanes(1);
    s.plan(20 * kPiece, kPiece);
    Lane& l = s.lane(0);
    ASSERT_TRUE(s.takeWork(l, Verified()));
    l.bodyOffset = 350;
    EXPECT_TRUE(s.completeWritten(l));  // pieces 0 to 2
    EXPECT_FALSE(s.completeWritten(l));
    EXPECT_EQ(l.pieceCursor, 3);
    EXPECT_EQ(s.pieces()->doneBytes(), 300);
    EXPECT_EQ(s.giveBack(l, /*stream=*/false), 50);
    EXPECT_TRUE(l.run.empty());
    ASSERT_TRUE(s.takeWork(l, Verified()));
    EXPECT_EQ(l.run.first, 3);  // the pieces given back come first
    EXPECT_EQ(l.run.end, 11);

    // An answer shorter than asked: the rest of the run is asked for from where it stopped.
    l.bodyOffset = 520;
    EXPECT_TRUE(s.completeWritten(l));
    ASSERT_TRUE(s.askRest(l, /*single=*/false));
    EXPECT_EQ(l.reqFirst, 520);
    EXPECT_EQ(l.reqLast, 11 * kPiece - 1);
    l.bodyOffset = 11 * kPiece;
    s.completeWritten(l);
    EXPECT_FALSE(s.askRest(l, false));
}

TEST(Scheduler, OneConnectionCarriesTheWholeFileFromWhereItStopped) {
    Scheduler s(kPiece, 8);
    s.addLanes(2);
    PieceMap& m = s.plan(10 * kPiece, kPiece);
    for (int i = 0; i < 4; ++i)
        m.complete(i);
    Scheduler::Mode single = Verified();
    single.single = true;
    s.lane(1).phase = Lane::Phase::waiting;
    EXPECT_FALSE(s.takeWork(s.lane(0), single));  // another connection may still carry it
    s.lane(1).phase = Lane::Phase::idle;
    ASSERT_TRUE(s.takeWork(s.lane(0), single));
    EXPECT_EQ(s.lane(0).reqFirst, -1);  // no ranges: the answer brings the whole file
    EXPECT_EQ(s.lane(0).bodyOffset, 0);
    EXPECT_EQ(s.lane(0).run.first, 4);
    EXPECT_EQ(s.lane(0).run.end, 10);
    s.giveBack(s.lane(0), false);
    single.rangesOk = true;
    ASSERT_TRUE(s.takeWork(s.lane(0), single));
    EXPECT_EQ(s.lane(0).reqFirst, 4 * kPiece);
    EXPECT_EQ(s.lane(0).reqLast, -1);  // to the end of the file
    EXPECT_EQ(s.lane(0).bodyOffset, 4 * kPiece);

    Scheduler::Mode stream = Verified();
    stream.stream = stream.rangesOk = true;
    stream.bytesDone = 512;
    s.forget();
    ASSERT_TRUE(s.takeWork(s.lane(0), stream));
    EXPECT_EQ(s.lane(0).reqFirst, 512);
    EXPECT_EQ(s.lane(0).runEndByte, -1);
}

namespace {

// Lane i receiving `run` (taken from the map in order), its body at `offset`, at `rate`.
Lane& Receiving(Scheduler& s, int i, int64_t pieces, int64_t offset, double rate) {
    PieceMap& m = *s.pieces();
    Lane& l = s.lane(i);
    l.run = m.getRun(pieces);
    l.phase = Lane::Phase::receiving;
    l.pieceCursor = m.pieceOf(offset);
    l.bodyOffset = offset;
    l.runEndByte = m.pieceEnd(l.run.end - 1);
    l.rate = rate;
    return l;
}

}  // namespace

// Near the end a request is what the asking connection brings at its rate while the rest of
// the file takes everyone's; before any rate is known the queue is shared out evenly.
TEST(Scheduler, RequestsNearTheEndAreSizedByRate) {
    struct Case {
        double others, mine;  // bytes per second
        int64_t pieces;
    };
    for (const Case& t : std::initializer_list<Case>{{0, 0, 4},  // twelve over three
                                                     {4000, 100, 1},
                                                     {4000, 2000, 6},
                                                     {4000, 8000, 8}}) {  // the most a request asks
        Scheduler s(kPiece, 8);
        s.addLanes(3);
        s.plan(28 * kPiece, kPiece);
        Receiving(s, 1, 8, 0, t.others);
        Receiving(s, 2, 8, 800, t.others);
        s.lane(0).rate = t.mine;
        ASSERT_TRUE(s.takeWork(s.lane(0), Verified()));
        EXPECT_EQ(s.lane(0).run.end - s.lane(0).run.first, t.pieces) << t.others << " " << t.mine;
    }
}

// With the queue empty, the part of another's run that makes both end together, counting the
// round trips before the asking connection's first byte; nothing when that gains nothing.
TEST(Scheduler, StealsSplitByRateAndRoundTrips) {
    struct Case {
        const char* what;
        double donor, mine, roundTrip;
        bool ready;
        multidl::Run taken;
        int64_t burst = 0;  // the donor's largest read at once
        bool next = false;  // the donor's next request is on its way
    };
    for (const Case& t : std::initializer_list<Case>{
             {"no rates yet: half", 0, 0, 0, true, {5, 10}},
             {"equal rates", 100, 100, 0, true, {6, 10}},
             {"a faster thief takes more", 100, 900, 0, true, {2, 10}},
             {"a new TLS connection starts three round trips late", 100, 100, 1, false, {7, 10}},
             {"the donor ends before a new one would help", 100, 100, 4, false, {}},
             {"what the server may have sent stays the donor's",
              100,
              900,
              0,
              true,
              {8, 10},
              7 * kPiece},
             {"nothing, when that is the whole run", 100, 900, 0, true, {}, 10 * kPiece},
             {"nothing from a run with a next request behind it",
              100,
              900,
              0,
              true,
              {},
              0,
              true}}) {
        Scheduler s(kPiece, 8);
        s.addLanes(2);
        s.plan(10 * kPiece, kPiece);
        Lane& donor = Receiving(s, 1, 10, 50, t.donor);
        donor.burst = t.burst;
        if (t.next)
            donor.next = {10, 11};
        Lane& l = s.lane(0);
        l.rate = t.mine;
        l.ready = t.ready;
        Scheduler::Mode m = Verified();
        m.roundTrip = t.roundTrip;
        m.https = true;
        bool took = s.takeWork(l, m);
        EXPECT_EQ(took, !t.taken.empty()) << t.what;
        if (!took)
            continue;
        EXPECT_EQ(l.run.first, t.taken.first) << t.what;
        EXPECT_EQ(l.run.end, t.taken.end) << t.what;
        EXPECT_EQ(l.reqFirst, t.taken.first * kPiece) << t.what;
        EXPECT_EQ(donor.run.end, t.taken.first) << t.what;
        EXPECT_EQ(donor.runEndByte, t.taken.first * kPiece) << t.what;
    }
}

// The rest of a much slower connection's last piece goes to a faster one, from the byte the
// slow one has got to; not for a near rate, a long round trip or more than one piece left.
TEST(Scheduler, TakesOverTheRestOfAMuchSlowerLastPiece) {
    struct Case {
        const char* what;
        double slow, mine, roundTrip;
        int64_t slowPieces, slowOffset;
        bool taken;
    };
    for (const Case& t :
         std::initializer_list<Case>{{"a hundred times faster", 10, 1000, 0.01, 1, 930, true},
                                     {"not three times as fast", 400, 1000, 0.01, 1, 930, false},
                                     {"the round trips eat the gain", 10, 1000, 2, 1, 930, false},
                                     {"two pieces left: a steal's", 10, 1000, 0.01, 2, 850, false},
                                     {"no rate of its own yet", 10, 0, 0.01, 1, 930, false}}) {
        Scheduler s(kPiece, 8);
        s.addLanes(2);
        PieceMap& m = s.plan(10 * kPiece, kPiece);
        m.getRun(10 - t.slowPieces);  // done by others before
        Lane& slow = Receiving(s, 1, t.slowPieces, t.slowOffset, t.slow);
        Lane& l = s.lane(0);
        l.rate = t.mine;
        l.ready = true;
        Scheduler::Mode mode = Verified();
        mode.roundTrip = t.roundTrip;
        if (t.slowPieces == 1) {
            EXPECT_FALSE(s.takeWork(l, mode)) << t.what;  // a last piece is not stolen
        }
        Lane* cut = s.takeOver(l, mode);
        EXPECT_EQ(cut != nullptr, t.taken) << t.what;
        if (!cut)
            continue;
        EXPECT_EQ(cut, &slow);
        EXPECT_TRUE(slow.run.empty());
        EXPECT_EQ(l.run.first, 9);
        EXPECT_EQ(l.run.end, 10);
        EXPECT_EQ(l.reqFirst, t.slowOffset);
        EXPECT_EQ(l.reqLast, 10 * kPiece - 1);
        EXPECT_EQ(l.bodyOffset, t.slowOffset);
    }
}

// A run that a slow connection would end long after everyone else is done gives back to the
// queue what lies beyond its share of that time.
TEST(Scheduler, ReplanGivesBackWhatASlowConnectionWouldBringLast) {
    struct Case {
        double slow;
        int64_t runEnd, missing;
    };
    for (const Case& t : std::initializer_list<Case>{{100, 1, 23},   // keeps the piece it is in
                                                     {3500, 8, 16},  // slower, but not far
                                                     {10000, 8, 16},
                                                     {0, 8, 16}}) {  // not measured yet
        Scheduler s(kPiece, 8);
        s.addLanes(3);
        s.plan(40 * kPiece, kPiece);
        Lane& slow = Receiving(s, 0, 8, 0, t.slow);
        Receiving(s, 1, 8, 800, 10000);
        Receiving(s, 2, 8, 1600, 10000);
        s.replan(Verified());
        EXPECT_EQ(slow.run.end, t.runEnd) << t.slow;
        EXPECT_EQ(slow.runEndByte, t.runEnd * kPiece) << t.slow;
        EXPECT_EQ(s.pieces()->missingCount(), t.missing) << t.slow;
        EXPECT_EQ(s.lane(1).run.end, 16);
        EXPECT_EQ(s.lane(2).run.end, 24);
    }
}

// A server that paces its sending once a second hands a connection a second's worth at a
// time: its rate reads near the true pace all along, not four times it or next to nothing.
// An answer that came at once moves a rate measured over seconds only a little.
TEST(Scheduler, RatesHoldThroughOnceASecondBurstsAndInstantAnswers) {
    constexpr double kPace = 24 * 1024;
    constexpr double kTick = 0.25;
    Scheduler s(kPiece, 8);
    s.addLanes(1);
    s.plan(400 * kPiece, kPiece);
    Lane& paced = Receiving(s, 0, 8, 0, 0);
    s.measure(kTick);  // starts measuring
    double low = kPace, high = 0;
    for (int tick = 0; tick < 40; ++tick) {
        if (tick % 4 == 0)
            paced.received += int64_t(kPace);
        s.measure(kTick);
        if (tick >= 8) {
            low = std::min(low, paced.rate);
            high = std::max(high, paced.rate);
        }
    }
    EXPECT_GE(low, kPace * 0.75);
    EXPECT_LE(high, kPace * 1.5);

    auto now = std::chrono::steady_clock::now();
    paced.asked = now - std::chrono::microseconds(100);
    paced.askedReceived = paced.received;
    paced.received += 16 * 1024;
    s.answered(paced, now);
    EXPECT_LE(paced.rate, kPace * 1.5);

    // Nothing at all of late: measured, and far slower than anyone.
    for (int tick = 0; tick <= Lane::kSamples; ++tick)
        s.measure(kTick);
    EXPECT_GT(paced.rate, 0);
    EXPECT_LT(paced.rate, 10);
}

TEST(FileWriter, ReportsEachWriteInOrderOnlyOnceItsBytesAreInTheFile) {
    enginetest::TempDir tmp;
    std::string path = tmp.path("data");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    constexpr size_t kBlock = 4096;
    const std::string content = enginetest::RandomContent(20 * kBlock, 5);
    FileWriter w(kBlock, 3);
    std::vector<FileWriter::Done> done;
    auto collect = [&] {
        for (const FileWriter::Done& d : w.takeDone()) {
            // Reported means written: the bytes can be read back at once.
            std::string back(d.length, '\0');
            EXPECT_EQ(::pread(fd, back.data(), back.size(), d.firstPiece * int64_t(kBlock)),
                      ssize_t(d.length));
            EXPECT_EQ(back, content.substr(size_t(d.firstPiece) * kBlock, d.length));
            done.push_back(d);
        }
    };
    // Blocks written out of file order, as connections at different offsets hand them over.
    for (int64_t i : {3, 0, 19, 7, 8, 1, 2, 18, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        std::memcpy(w.block(), content.data() + size_t(i) * kBlock, kBlock);
        w.submit(fd, i * int64_t(kBlock), kBlock, i, i + 1);
        collect();
    }
    w.drain();
    collect();
    ASSERT_EQ(done.size(), 20u);
    EXPECT_EQ(done[0].firstPiece, 3);
    EXPECT_EQ(done[2].firstPiece, 19);
    EXPECT_EQ(done[19].firstPiece, 17);
    for (const FileWriter::Done& d : done) {
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.endPiece, d.firstPiece + 1);
    }
    EXPECT_EQ(enginetest::ReadAll(path), content);

    // A lone block waits for company, unless someone waits for it.
    std::memcpy(w.block(), "tail", 4);
    w.submit(fd, int64_t(content.size()), 4, 20, 21);
    std::promise<void> idle;
    w.wakeWhenIdle([&idle] { idle.set_value(); });
    ASSERT_EQ(idle.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto last = w.takeDone();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].firstPiece, 20);
    EXPECT_EQ(enginetest::ReadAll(path), content + "tail");

    // A failed write is reported with its errno, and the writer goes on.
    std::memcpy(w.block(), "lost", 4);
    w.submit(-1, 0, 4, 30, 31);
    std::memcpy(w.block(), "kept", 4);
    w.submit(fd, 0, 4, 0, 0);
    w.stop();
    last = w.takeDone();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].error, EBADF);
    EXPECT_EQ(last[1].error, 0);
    EXPECT_EQ(enginetest::ReadAll(path).substr(0, 4), "kept");
    ::close(fd);
}
