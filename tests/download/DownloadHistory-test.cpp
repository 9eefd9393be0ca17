#include "download/DownloadHistory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "download/DownloadTestSupport.h"

using namespace downloadtest;

namespace {

// Port, query and fragment are present so that a URL rebuilt without one of them no longer
// compares equal. Both constants must spell the same text, since records are written from the
// narrow one and compared with the wide one.
const char kUrl[] = "https://dl.example.test:8443/files/setup.exe?v=2#top";
const wchar_t kWideUrl[] = L"https://dl.example.test:8443/files/setup.exe?v=2#top";

class DownloadHistoryTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        target_ = dir_ / "norvane-download.exe";
    }
    fs::path Tmp() const { return target_.string() + ".tmp"; }
    fs::path Cfg() const { return target_.string() + ".cfg"; }
    std::wstring Target() const { return target_.wstring(); }
    // The partial file is 1000 bytes whatever size the record names, yet a record of 1234 bytes
    // still counts as a match below: the verdict rests on the record, not on the length of the
    // partial file.
    void Sides(const std::string& record) {
        WriteAll(Tmp(), std::string(1000, 'x'));
        WriteAll(Cfg(), record);
    }

    fs::path target_;
};

}  // namespace

TEST_F(DownloadHistoryTest, ReaderTakesSizeAndFinalUrlWrittenBackFromItsParts) {
    struct Case {
        std::string stored;
        std::wstring read;
    } cases[] = {
        {kUrl, kWideUrl},
        {"http://127.0.0.1/a", L"http://127.0.0.1/a"},
        {"http://user:pw@[::1]:80/p", L"http://user:pw@[::1]:80/p"},
        {"http://h/p?", L"http://h/p?"},
        {"HTTP://Host.Example/A%20b", L"HTTP://Host.Example/A%20b"},
        {"host.example/x", L"host.example/x"},
        {"http://h", L"http://h"},
    };
    for (const Case& c : cases) {
        // The engine never shortens the record: bytes of an older, longer one may follow.
        WriteAll(Cfg(), Record(c.stored, 5000000000LL) + "ld3:oldee");
        // Start values that differ from the record show that both outputs were really written.
        int64_t size = 7;
        std::wstring url = L"before";
        ASSERT_TRUE(GetDownloadHistoryInfo(size, url, Cfg().wstring())) << c.stored;
        EXPECT_EQ(url, c.read);
        EXPECT_EQ(size, 5000000000LL);
    }
}

TEST_F(DownloadHistoryTest, UnreadableRecordsLeaveOutputsUntouched) {
    // The length prefixes fit their strings, so the URL cases fail on the URL and not on the
    // bencoding. Several rows hold a valid size of 10 that must not reach the output when the URL
    // fails. The cut at 40 bytes falls right after the final_url key: 14 bytes for d and the
    // bitfield, 15 for file_size and its value, 11 for the key.
    const std::string cases[] = {
        "not bencoded",
        "i42e",                                             // not a dictionary
        "d9:file_sizei10ee",                                // no final_url
        "d9:file_sizei10e9:final_urli5ee",                  // final_url not a string
        "d9:file_sizei10e9:final_url0:e",                   // empty URL
        "d9:file_sizei10e9:final_url7:http://e",            // no host
        "d9:file_sizei10e9:final_url16:http://h:99999/ae",  // port out of range
        "d9:file_sizei10e9:final_url15:http://[::1/abce",   // IPv6 host unclosed
        "d9:file_sizei10e9:final_url13:ht tp://h/abce",     // not a scheme
        "d9:final_url10:http://h/ae",                       // no file_size
        "d9:file_size2:109:final_url10:http://h/ae",        // size not an integer
        Record(kUrl, 10).substr(0, 40),                     // cut short
    };
    for (const std::string& bytes : cases) {
        WriteAll(Cfg(), bytes);
        int64_t size = 7;
        std::wstring url = L"before";
        EXPECT_FALSE(GetDownloadHistoryInfo(size, url, Cfg().wstring())) << bytes;
        EXPECT_EQ(size, 7);
        EXPECT_EQ(url, L"before");
    }

    int64_t size = 7;
    std::wstring url = L"before";
    EXPECT_FALSE(GetDownloadHistoryInfo(size, url, (dir_ / "none.cfg").wstring()));
    fs::create_directory(dir_ / "folder.cfg");
    EXPECT_FALSE(GetDownloadHistoryInfo(size, url, (dir_ / "folder.cfg").wstring()));
    EXPECT_EQ(size, 7);
    EXPECT_EQ(url, L"before");
}

// An empty file counts as a readable record, unlike the broken ones above: the call succeeds,
// clears the URL and leaves the size alone, so success does not prove that a size was read.
TEST_F(DownloadHistoryTest, EmptyRecordReadsAsEmptyUrlAndKeepsSize) {
    WriteAll(Cfg(), "");
    int64_t size = 7;
    std::wstring url = L"before";
    ASSERT_TRUE(GetDownloadHistoryInfo(size, url, Cfg().wstring()));
    EXPECT_EQ(url, L"");
    EXPECT_EQ(size, 7);
}

TEST_F(DownloadHistoryTest, RequestedUrlIsReadBesideTheFinalOne) {
    WriteAll(Cfg(), Record("http://mirror.test/final.exe", 10, "http://h/start?x=1"));
    auto record = ReadDownloadHistoryRecord(Cfg().wstring());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->finalUrl, L"http://mirror.test/final.exe");
    ASSERT_TRUE(record->requestedUrl);
    EXPECT_EQ(*record->requestedUrl, L"http://h/start?x=1");

    // Without a url key the optional stays unset, so it has to be tested before it is read.
    WriteAll(Cfg(), Record("http://mirror.test/final.exe", 10));
    record = ReadDownloadHistoryRecord(Cfg().wstring());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->requestedUrl);
}

TEST_F(DownloadHistoryTest, RemoveTemporaryFileRemovesWhatIsThere) {
    Sides(Record(kUrl, 10));
    EXPECT_TRUE(RemoveTemporaryFileWrap(Target()));
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_FALSE(fs::exists(Cfg()));
    EXPECT_TRUE(RemoveTemporaryFile(Target()));  // nothing left: still true

    WriteAll(Cfg(), "x");
    EXPECT_TRUE(RemoveTemporaryFile(Target()));
    EXPECT_FALSE(fs::exists(Cfg()));
}

TEST_F(DownloadHistoryTest, UndeletablePartialFileKeepsTheRecord) {
    // A folder with something in it stands in for a partial file that cannot be deleted
    // (permissions would not stop a test running as root).
    fs::create_directories(Tmp() / "busy");
    WriteAll(Cfg(), Record(kUrl, 10));
    // The record outlives a partial file that cannot be deleted, so the data left on disk keeps
    // its description.
    EXPECT_FALSE(RemoveTemporaryFile(Target()));
    EXPECT_TRUE(fs::exists(Cfg()));

    fs::remove_all(Tmp());
    fs::remove(Cfg());
    // Now the record alone is undeletable; one failed deletion is enough for a false result.
    fs::create_directories(Cfg() / "busy");
    EXPECT_FALSE(RemoveTemporaryFile(Target()));
}

TEST_F(DownloadHistoryTest, JudgeKeepsMatchingSideFilesAndRemovesOthers) {
    // The modulo case asks for 5000000000 - 4294967296 = 705032704, which shares its low 32 bits
    // with the recorded size, so a comparison cut to 32 bits would wrongly match.
    struct Case {
        const char* name;
        std::string record;
        std::wstring url;
        int64_t size;
        bool removed;
    } cases[] = {
        {"match", Record(kUrl, 1234), kWideUrl, 1234, false},
        {"case differs", Record(kUrl, 1234),
         L"https://DL.example.test:8443/files/setup.exe?v=2#top", 1234, true},
        {"size differs", Record(kUrl, 1234), kWideUrl, 1235, true},
        {"failed size query", Record(kUrl, 1234), kWideUrl, 0, true},
        {"size of 2 GiB and more matches", Record(kUrl, 5000000000LL), kWideUrl, 5000000000LL,
         false},
        {"size equal modulo 2^32 does not", Record(kUrl, 5000000000LL), kWideUrl,
         5000000000LL - (1LL << 32), true},
        {"empty record", "", kWideUrl, 1234, true},
        // Behind a redirect the final URL differs; the URL asked for decides.
        {"redirected, asked for this URL", Record("http://mirror/f.exe", 1234, kUrl), kWideUrl,
         1234, false},
        {"redirected, asked for another URL",
         Record(kUrl, 1234, "https://dl.example.test:8443/other.exe"), kWideUrl, 1234, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sides(c.record);
        EXPECT_EQ(JudgeDeleteHistoryFile(c.url, c.size, Target()), c.removed);
        EXPECT_EQ(fs::exists(Tmp()), !c.removed);
        EXPECT_EQ(fs::exists(Cfg()), !c.removed);
        // Cases that keep their files would otherwise leave them behind for the next one.
        RemoveTemporaryFile(Target());
    }
}

TEST_F(DownloadHistoryTest, JudgeRemovesNothingWithoutAReadableRecord) {
    WriteAll(Tmp(), "partial");
    EXPECT_FALSE(JudgeDeleteHistoryFile(kWideUrl, 7, Target()));
    EXPECT_TRUE(fs::exists(Tmp()));

    // The last two records carry the very size asked for, but without a usable final URL they are
    // unreadable, and unreadable means keep.
    for (const std::string bytes : {"junk", "d9:file_sizei7ee", "d9:file_sizei7e9:final_url0:e"}) {
        WriteAll(Cfg(), bytes);
        EXPECT_FALSE(JudgeDeleteHistoryFile(kWideUrl, 7, Target())) << bytes;
        EXPECT_TRUE(fs::exists(Tmp()));
        EXPECT_TRUE(fs::exists(Cfg()));
    }
}

TEST_F(DownloadHistoryTest, JudgeRemovesAStaleRecordWithoutPartialFile) {
    WriteAll(Cfg(), Record(kUrl, 10));
    // The size matches, so the URL alone decides. The absent partial file does not make the
    // removal fail.
    EXPECT_TRUE(JudgeDeleteHistoryFile(L"http://other/", 10, Target()));
    EXPECT_FALSE(fs::exists(Cfg()));
}

TEST_F(DownloadHistoryTest, JudgeAnswersFalseWhenThePartialFileStays) {
    fs::create_directories(Tmp() / "busy");
    WriteAll(Cfg(), Record(kUrl, 10));
    // A size of 11 against the recorded 10 calls for removal, but the partial file cannot go;
    // false here does not mean that the record matches.
    EXPECT_FALSE(JudgeDeleteHistoryFile(kWideUrl, 11, Target()));
    EXPECT_TRUE(fs::exists(Cfg()));
}

TEST_F(DownloadHistoryTest, JudgeLogsItsInputsAndTheRemovalResult) {
    Sides(Record(kUrl, 10));
    JudgeDeleteHistoryFile(kWideUrl, 10, Target());  // matches: no removal line
    JudgeDeleteHistoryFile(kWideUrl, 5000000000LL, Target());
    const std::string log = NewLog();
    const std::string input = std::string("JudgeDeleteHistoryFile strDownloadUrl=") + kUrl +
                              ", totalBytes=10, strFileName=" + target_.string();
    EXPECT_NE(log.find(input + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("totalBytes=5000000000, strFileName="), std::string::npos) << log;
    // The first result=1 standing where the last result= stands means that the two calls logged
    // one removal between them. Both searches would also agree if neither found anything, which
    // the check after this one rules out.
    EXPECT_EQ(log.find("RemoveTemporaryFileWrap result=1"),
              log.rfind("RemoveTemporaryFileWrap result="))
        << log;
    EXPECT_NE(log.find("RemoveTemporaryFileWrap result=1\n"), std::string::npos) << log;
}

// A record larger than any valid one of its file is refused without being read, so neither
// a sparse 2 GiB record nor one of 200 GiB costs memory or escapes as an allocation failure.
TEST_F(DownloadHistoryTest, OversizedRecordsAreRefusedUnread) {
    const std::string good = Record(kUrl, 1000);
    struct Case {
        const char* what;
        uintmax_t recordSize;
        bool readable;
    } cases[] = {
        {"valid record with junk after it, within the bound", good.size() + 1000, true},
        {"valid record at the start of 2 GiB", uintmax_t(2) << 30, false},
        {"valid record at the start of 200 GiB", uintmax_t(200) << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sides(good);
        fs::resize_file(Cfg(), c.recordSize);
        int64_t size = 7;
        std::wstring url = L"before";
        EXPECT_EQ(GetDownloadHistoryInfo(size, url, Cfg().wstring()), c.readable);
        EXPECT_EQ(size, c.readable ? 1000 : 7);
        // A record that cannot be read removes nothing; a readable one of another size does.
        EXPECT_EQ(JudgeDeleteHistoryFile(kWideUrl, 999, Target()), c.readable);
        EXPECT_EQ(fs::exists(Tmp()), !c.readable);
        EXPECT_EQ(fs::exists(Cfg()), !c.readable);
        RemoveTemporaryFile(Target());
    }
    // The bound follows the partial file: a large file's long bitfield still reads.
    WriteAll(Cfg(), good);
    fs::resize_file(Cfg(), 512 * 1024);
    WriteAll(Tmp(), "");
    fs::resize_file(Tmp(), uintmax_t(64) << 30);  // 64 GiB at 16 KiB pieces: 512 KiB of bits
    int64_t size = 0;
    std::wstring url;
    EXPECT_TRUE(GetDownloadHistoryInfo(size, url, Cfg().wstring()));
    fs::remove(Tmp());
    EXPECT_FALSE(GetDownloadHistoryInfo(size, url, Cfg().wstring()));
}
