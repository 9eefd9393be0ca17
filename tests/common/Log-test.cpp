#include "common/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <log4cpp/PatternLayout.hh>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/LogSupport.h"
#include "common/RollingFileAppender.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so that "\r\n" and code page bytes arrive unchanged. A missing file gives an
// empty string: a search for expected text then fails, but a check that text is absent passes, so
// an absence check needs a positive one beside it.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The logger is process-wide and its first placement wins, so every scenario runs in a
// child process of its own.
void InChild(const std::function<void()>& body) {
    // The child gets a copy of the parent's memory, so the logger state, environment and locale it
    // changes end with it. A failed EXPECT inside the body is recorded only in that copy and does
    // not alter the exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        // _exit skips static destructors, exit handlers and stdio flushing, so the child neither
        // runs the rest of the test program nor removes the folder the parent still has to read.
        // Records must have reached the file by this point.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed has no exit status of its own, so WIFEXITED has to be tested before
    // WEXITSTATUS means anything.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Gives each test a fresh folder. Only the folder itself is made here, not its "Log" subfolder, so
// a scenario that reads LogFile() also relies on InitLog to create that.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/norvane-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::wstring Folder() const { return dir_.wstring() + L"/Log"; }
    fs::path LogFile() const { return dir_ / "Log" / "norvane_down.log"; }

    fs::path dir_;
};

// Matches exactly 23 characters, a length on which the size and offset sums of the rollover test
// depend.
const char* const kDate = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3}";

}  // namespace

TEST_F(LogTest, RecordsAreDateBlankMessageLineEndBlank) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        LogPrintfA(__FUNCTION__, __FILE__, __LINE__, 1, "first %d", 1);
        LogPrintfA(__FUNCTION__, __FILE__, __LINE__, 1, "second %s", "two");
    });
    std::string all = ReadAll(LogFile());
    // regex_match has to cover the whole file, so a header, an extra record or a missing blank at
    // the end fails as well. The blank after each line end belongs to the record before it, which
    // is why every line but the first starts with one.
    std::regex layout(std::string(kDate) + " first 1\n " + kDate + " second two\n ");
    EXPECT_TRUE(std::regex_match(all, layout)) << all;
    struct stat st {};
    ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
}

TEST_F(LogTest, LevelsZeroToThreeWriteWithoutMarkerOthersNothing) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        // Takes both neighbours of the accepted range, -1 and 4, and one value far outside it.
        for (int level : {-1, 0, 1, 2, 3, 4, 700}) {
            LogPrintfA("f", "f.cpp", 1, level, "level %d", level);
        }
    });
    std::string all = ReadAll(LogFile());
    for (int level : {0, 1, 2, 3}) {
        // The leading blank and the line end pin the whole message, so text added before or after
        // it would be noticed.
        EXPECT_NE(all.find(" level " + std::to_string(level) + "\n"), std::string::npos) << level;
    }
    for (const char* absent : {"level -1", "level 4", "level 700", "INFO", "DEBUG"}) {
        EXPECT_EQ(all.find(absent), std::string::npos) << absent;
    }
}

TEST_F(LogTest, NullOrEmptyFormatWritesNothingAndCreatesNoLog) {
    InChild([&] {
        // Placing the log is what creates the file, so ask for the default placement only
        // through a record: none of these may place it.
        LogPrintfA("f", "f.cpp", 1, 1, nullptr);
        LogPrintfA("f", "f.cpp", 1, 1, "%s", "");  // empty message: placed, nothing written
        // The order matters: this call has to follow a record that already placed the log, or it
        // would place late.log itself.
        InitLog(L"late.log", Folder().c_str());    // does nothing: already placed
    });
    EXPECT_FALSE(fs::exists(dir_ / "Log" / "late.log"));
}

TEST_F(LogTest, LineBreaksInsideMessagesAreKept) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        LogPrintfA("f", "f.cpp", 1, 1, "a\nb");
        LogPrintfA("f", "f.cpp", 1, 1, "c\r\nd");
    });
    // The log adds its own "\n" after the message and turns neither "\n" nor "\r\n" into the
    // other, so a reader cannot take one line for one record.
    std::string all = ReadAll(LogFile());
    EXPECT_NE(all.find(" a\nb\n "), std::string::npos) << all;
    EXPECT_NE(all.find(" c\r\nd\n "), std::string::npos) << all;
}

TEST_F(LogTest, WideRecordsGoToTheOemCodePage) {
    InChild([&] {
        // Set in the child before the log is placed, so the code page applies to this scenario
        // alone.
        setenv("NORVANE_OEM_CODEPAGE", "CP850", 1);
        InitLog(L"norvane_down.log", Folder().c_str());
        LogPrintfW(L"f", L"f.cpp", 1, 1, L"wide %ls|%d", L"\u00e9\u4e2d", 7);
    });
    // In CP850 the letter U+00E9 is the byte 0x82, while U+4E2D has no place there and becomes
    // "?". The escape ends at the "?", which is no hex digit.
    EXPECT_NE(ReadAll(LogFile()).find(" wide \x82?|7\n"), std::string::npos);
}

TEST_F(LogTest, UnformattableMessagesBecomeTheFaultRecord) {
    InChild([&] {
        // The child inherits whatever locale the test program has, and under a UTF-8 one both
        // messages would convert, so the locale is fixed first.
        std::setlocale(LC_ALL, "C");
        InitLog(L"norvane_down.log", Folder().c_str());
        // In the C locale neither a CJK wide argument nor a high narrow byte can convert.
        const char* narrowFormat = "narrow %ls";
        LogPrintfA("NarrowFunc", "/src/deep/folder/Narrow.cpp", 42, 1, narrowFormat, L"\u4e2d");
        LogPrintfW(L"WideFunc", L"/src/other/Wide.cpp", 7, 1, L"wide %s", "\xE4\xB8\xAD");
    });
    std::string all = ReadAll(LogFile());
    // The fault record keeps the normal layout but carries the place of the call:
    // "/src/deep/folder/Narrow.cpp", 42 and "NarrowFunc" become "[Narrow.cpp:42][NarrowFunc]",
    // with the folders cut off.
    EXPECT_NE(all.find(" [Narrow.cpp:42][NarrowFunc] ***Fatal Error Check,Please Fix it!***\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" [Wide.cpp:7][WideFunc] ***Fatal Error Check,Please Fix it!***\n"),
              std::string::npos)
        << all;
    // No part of the failed message may remain. The search is case-sensitive, so "Narrow.cpp" and
    // "NarrowFunc" do not match.
    EXPECT_EQ(all.find("narrow"), std::string::npos);
}

TEST_F(LogTest, TheFirstPlacementWins) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        // Differs from the first call in both folder and name, so neither half of a second
        // placement may take effect.
        InitLog(L"second.log", (dir_.wstring() + L"/Other").c_str());
        LogPrintfA("f", "f.cpp", 1, 1, "where");
    });
    EXPECT_NE(ReadAll(LogFile()).find(" where\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "Other" / "second.log"));
}

TEST_F(LogTest, TheRecordReachingTheLimitIsTheLastOfTheFileAndTheBackupIsReplaced) {
    // The folder and an old backup exist beforehand, so the roll has to replace a file and cannot
    // simply rename to a free name.
    fs::create_directories(dir_ / "Log");
    std::ofstream(dir_ / "Log" / "norvane_down.log.1") << "an older backup";
    // Each record is 1 MiB of message plus 26 bytes of layout and the two digits, so the tenth
    // passes 10,485,760 bytes and rolls; the eleventh starts the new file.
    const std::string big(1 << 20, 'x');
    // One record is 1,048,576 + 2 + 26 = 1,048,604 bytes. Nine make 9,437,436, still under the
    // limit; the tenth brings 10,486,040 and is kept whole in the old file. "%02d" gives all
    // eleven numbers two digits, so the records are equally long.
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        for (int i = 1; i <= 11; ++i)
            LogPrintfA("f", "f.cpp", 1, 1, "%02d%s", i, big.c_str());
    });
    std::string backup = ReadAll(dir_ / "Log" / "norvane_down.log.1");
    std::string current = ReadAll(LogFile());
    EXPECT_EQ(backup.size(), 10 * (big.size() + 2 + 26));
    EXPECT_EQ(backup.find("an older backup"), std::string::npos);
    EXPECT_NE(backup.find(" 10x"), std::string::npos);
    EXPECT_EQ(current.size(), big.size() + 2 + 26);
    // The date takes offsets 0 to 22 and the blank 23, so the message starts at 24.
    EXPECT_EQ(current.substr(24, 3), "11x");
    EXPECT_FALSE(fs::exists(dir_ / "Log" / "norvane_down.log.2"));
}

TEST_F(LogTest, RecordsOfManyThreadsNeverInterleave) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                // Each thread has its own letter and length: thread 3 writes 100 + 3 * 37 = 211
                // times "d". A piece of another thread's record would change the letter or the
                // length.
                std::string body(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < 400; ++i) {
                    LogPrintfA("f", "f.cpp", 1, 1, "T%d-%03d-%s-end", t, i, body.c_str());
                }
            });
        }
        for (auto& th : threads)
            th.join();
    });
    std::string all = ReadAll(LogFile());
    // The optional blank at the front is the one that closes the record before, since getline
    // splits at the line end in front of it.
    std::regex record(std::string("^ ?") + kDate + " T([0-7])-(\\d{3})-([a-h]+)-end$");
    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line == " ")
            continue;  // the trailer after the last record
        std::smatch m;
        // Stops at the first broken line, because the groups read below are valid only after a
        // match.
        ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 200);
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
        ++count;
    }
    // The lines can be whole and still too few, so the count catches lost records. The order
    // between threads is left open.
    EXPECT_EQ(count, 8 * 400);
}

TEST_F(LogTest, ShowApiErrorWithAndWithoutCallerAndText) {
    InChild([&] {
        InitLog(L"norvane_down.log", Folder().c_str());
        ShowApiError("WinHttpConnect", 12029, msgtable::GetModule("wininet.dll"),
                     "CWinHttpRequest::ConnectSession");
        ShowApiError("WinHttpOpen", 12002, nullptr, "CWinHttpRequest::OpenSession");
        ShowApiError("WinHttpSendRequest", 99999, msgtable::GetModule("wininet.dll"), nullptr);
        // The code is printed as a signed number, so 0xFFFFFFFF has to appear as -1.
        ShowApiError("Negative", 0xFFFFFFFFu, nullptr, nullptr);
    });
    std::string all = ReadAll(LogFile());
    const std::string tid = "\\[Thread\\]\\[\\d+\\] ";
    auto has = [&](const std::string& pattern) {
        return std::regex_search(all, std::regex(pattern));
    };
    // Message text brings one more line end: three stand before the closing blank here and two in
    // the records without text. The last of them is the record's own.
    EXPECT_TRUE(has(tid + "\\[CWinHttpRequest::ConnectSession\\]call WinHttpConnect fail 12029, "
                          "A connection with the server could not be established\\.\n\n\n "))
        << all;
    EXPECT_TRUE(has(tid + "\\[CWinHttpRequest::OpenSession\\]call WinHttpOpen fail 12002, \n\n "))
        << all;
    // The caller's brackets must be absent, not empty, because "call" follows the thread id
    // directly. Error 99999 has no text in the module, so nothing follows the comma and blank.
    EXPECT_TRUE(has(tid + "call WinHttpSendRequest fail 99999, \n\n ")) << all;
    EXPECT_TRUE(has(tid + "call Negative fail -1, \n\n ")) << all;
}

// Run by DefaultLogIsBaseNameInLogBesideTheExecutable in a copy of this binary.
TEST(LogDefaultPlacement, WriteBeforeInit) {
    // In a normal run this test skips itself, since it would otherwise place a log beside the real
    // test binary.
    if (getenv("NORVANE_LOG_CHILD") == nullptr)
        GTEST_SKIP() << "run through the copy";
    LogPrintfA("f", "f.cpp", 1, 1, "%s", "");  // empty: creates the default log only
    LogPrintfA("f", "f.cpp", 1, 1, "before init");
    InitLog(L"norvane_down.log", nullptr);
    LogPrintfA("f", "f.cpp", 1, 1, "after init");
}

TEST_F(LogTest, DefaultLogIsBaseNameInLogBesideTheExecutable) {
    // The base name is cut at the first dot, so "a.b.run" logs to "a.log". The copy lies in the
    // test folder, which puts its "Log" folder there too.
    fs::path copy = dir_ / "a.b.run";
    fs::copy_file("/proc/self/exe", copy);
    // The variable is set for this one command only. The filter selects the single writing test,
    // so the copy does not start a further copy.
    std::string cmd = "NORVANE_LOG_CHILD=1 " + copy.string() +
                      " --gtest_filter=LogDefaultPlacement.WriteBeforeInit >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string all = ReadAll(dir_ / "Log" / "a.log");
    // Two records and nothing else: the empty message left no bytes, and the late InitLog did not
    // move the second record elsewhere.
    std::regex layout(std::string(kDate) + " before init\n " + kDate + " after init\n ");
    EXPECT_TRUE(std::regex_match(all, layout)) << all;
    EXPECT_FALSE(fs::exists(dir_ / "Log" / "norvane_down.log"));
}

TEST(LogSupport, PathHelpers) {
    // One pass turns each pair of slashes into one and does not look again, so runs of 2, 3 and 4
    // become 1, 2 and 2.
    std::wstring p = L"/a//b///c////d";
    NormalizeSlashesW(p);
    EXPECT_EQ(p, L"/a/b//c//d");

    struct Name {
        const char* path;
        bool keep;
        const char* expected;
    } names[] = {
        {"/opt/x/a.b.run", false, "a"},   {"/opt/x/a.b.run", true, "a.b.run"},
        {"/opt/x/setup", false, "setup"}, {"setup.run", false, ""},  // no separator: empty
        {"/opt/x/", false, ""},
    };
    for (const auto& n : names)
        EXPECT_EQ(GetFileNamePart(n.path, n.keep), n.expected) << n.path;

    // The old content has to go. Empty pieces are kept, also after a last separator, and an empty
    // text gives one empty piece, not none.
    std::vector<std::string> pieces{"stale"};
    SplitString("a..b.", ".", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b", ""}));
    SplitString("", ".", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{""}));

    std::wstring parent = L"untouched";
    EXPECT_FALSE(GetParentPath(L"name", parent));
    EXPECT_EQ(parent, L"untouched");
    // The result is cleaned of double slashes as well as cut at the last separator.
    EXPECT_TRUE(GetParentPath(L"/opt//x/y", parent));
    EXPECT_EQ(parent, L"/opt/x");

    std::wstring t = L"/opt/x/";
    TrimTrailingBackslash(t);
    EXPECT_EQ(t, L"/opt/x");
    // A lone "/" stays, since trimming the root would leave an empty path.
    t = L"/";
    TrimTrailingBackslash(t);
    EXPECT_EQ(t, L"/");

    // Inserted text is not searched again. Otherwise "a" to "aa" would find new matches without
    // end; here three letters become six.
    std::string text = "aaa";
    ReplaceAllA(text, "a", "aa");
    EXPECT_EQ(text, "aaaaaa");
    std::wstring wtext = L"x-y-z";
    ReplaceAllW(wtext, L"-", L"");
    EXPECT_EQ(wtext, L"xyz");
}

TEST_F(LogTest, CreateDirectoryTreeMakesTheMissingChain) {
    std::wstring deep = dir_.wstring() + L"/one/two/three/";
    EXPECT_TRUE(CreateDirectoryTree(deep));
    EXPECT_TRUE(fs::is_directory(dir_ / "one" / "two" / "three"));
    EXPECT_TRUE(CreateDirectoryTree(deep));  // exists already
    EXPECT_FALSE(CreateDirectoryTree(L""));
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // call finds it standing where a folder is needed.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(CreateDirectoryTree(dir_.wstring() + L"/file/sub"));
}

// A code page that iconv cannot open: the wide records still arrive (in the locale's code
// set), and the log says once which setting was not used.
TEST_F(LogTest, AnUnknownCodePageIsReportedOnceAndWideRecordsStillArrive) {
    for (const char* bogus : {"bogus", "65000"}) {
        SCOPED_TRACE(bogus);
        fs::remove_all(dir_ / "Log");
        InChild([&] {
            setenv("LC_ALL", "C.UTF-8", 1);
            setenv("NORVANE_OEM_CODEPAGE", bogus, 1);
            InitLog(L"norvane_down.log", Folder().c_str());
            LogPrintfW(L"f", L"f.cpp", 1, 1, L"wide %ls", L"caf\u00e9");
            LogPrintfW(L"f", L"f.cpp", 1, 1, L"again %ls", L"caf\u00e9");
        });
        const std::string all = ReadAll(LogFile());
        EXPECT_NE(all.find(" wide caf\xC3\xA9\n"), std::string::npos) << all;
        EXPECT_NE(all.find(" again caf\xC3\xA9\n"), std::string::npos) << all;
        const std::string notice = std::string("NORVANE_OEM_CODEPAGE=") + bogus + " names no";
        const auto first = all.find(notice);
        EXPECT_NE(first, std::string::npos) << all;
        EXPECT_EQ(all.find(notice, first + 1), std::string::npos) << all;
    }
}

// A wide record whose narrow argument cannot be converted is the fault record at once: the
// buffer is not grown to a size no record has on the way (CTest runs each test in its own
// process, so the peak resident size is this test's).
TEST_F(LogTest, AnUnconvertibleWideRecordCostsNoHugeBuffer) {
    InChild([&] {
        std::setlocale(LC_ALL, "C.UTF-8");
        InitLog(L"norvane_down.log", Folder().c_str());
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        LogPrintfW(L"WideFunc", L"Wide.cpp", 7, 1, L"wide %s", "\xFF");
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // A record of 100,000 characters still fits.
        LogPrintfW(L"f", L"f.cpp", 1, 1, L"long %ls", std::wstring(100000, L'w').c_str());
        if (after.ru_maxrss - before.ru_maxrss > 16 * 1024)
            _exit(1);
    });
    const std::string all = ReadAll(LogFile());
    EXPECT_NE(all.find(" [Wide.cpp:7][WideFunc] ***Fatal Error Check,Please Fix it!***\n"),
              std::string::npos);
    EXPECT_NE(all.find(" long " + std::string(100000, 'w') + "\n"), std::string::npos);
}

namespace {

// Opens a rolling appender of `maxSize` bytes on `log`, says so on `opened`, and after the
// start signal on `go` writes `count` records "<tag>-<n>" (about 206 bytes each).
void WriteRecords(const fs::path& log, std::size_t maxSize, char tag, int count, int opened,
                  int go) {
    WideRollingFileAppender appender("shared", log.wstring(), maxSize, 1, true, 0644);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%m%n");
    appender.setLayout(layout);
    char byte = 'o';
    if (write(opened, &byte, 1) != 1 || read(go, &byte, 1) != 1)
        _exit(2);
    const std::string pad(200, tag);
    for (int i = 0; i < count; ++i) {
        log4cpp::LoggingEvent event("shared", std::string(1, tag) + "-" + std::to_string(i) + pad,
                                    "", log4cpp::Priority::INFO);
        appender.doAppend(event);
    }
    _exit(0);
}

}  // namespace

// Two processes share one log: the first writes across a roll while the second, which
// opened the log before, waits; then the second writes. Its open file is now the backup:
// rolling that again would delete the first one's records, so it must reopen the log
// instead. Every record of both is kept, in the log or its backup.
TEST_F(LogTest, TwoProcessesWritingAcrossARollKeepEveryRecord) {
    fs::create_directories(dir_ / "Log");
    const fs::path log = dir_ / "Log" / "shared.log";
    constexpr std::size_t kMax = 256 * 1024;
    const int counts[2] = {1400, 400};  // the first passes the limit once, the second not
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    int go[2][2];
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(pipe(go[w]), 0);
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0)
            WriteRecords(log, kMax, w == 0 ? 'a' : 'b', counts[w], opened[1], go[w][0]);
    }
    char byte = 0;
    for (int w = 0; w < 2; ++w)
        ASSERT_EQ(read(opened[0], &byte, 1), 1);  // both have the log open
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(write(go[w][1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(writers[w], &status, 0), writers[w]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int fd : {opened[0], opened[1], go[0][0], go[0][1], go[1][0], go[1][1]})
        close(fd);
    std::set<std::string> records;
    for (const fs::path& file : {log, fs::path(log.string() + ".1")}) {
        std::istringstream lines(ReadAll(file));
        std::string line;
        while (std::getline(lines, line))
            records.insert(line.substr(0, line.find(line[0], 1)));
    }
    for (int w = 0; w < 2; ++w) {
        const char tag = w == 0 ? 'a' : 'b';
        int kept = 0;
        for (int i = 0; i < counts[w]; ++i)
            kept += records.count(std::string(1, tag) + "-" + std::to_string(i)) ? 1 : 0;
        EXPECT_EQ(kept, counts[w]) << tag;
    }
    EXPECT_FALSE(fs::exists(log.string() + ".2"));
}
