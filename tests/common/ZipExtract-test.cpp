#include "common/ZipExtract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/TestZip.h"

namespace fs = std::filesystem;
using testsupport::MakeZip;

namespace {

class ZipExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "norvane-unzip-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Extract(const std::vector<std::uint8_t>& zip, const std::wstring& folder) {
        // Guards against an archive that failed to build, which would otherwise look like an
        // extraction that wrote nothing.
        ASSERT_FALSE(zip.empty());
        EXPECT_TRUE(ExtractZipToFolder(zip.data(), zip.size(), folder));
    }

    fs::path dir_;
};

// A missing file reads as empty, so comparing with non-empty text also proves that the file
// exists. Empty files need their own check.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(ZipExtractTest, FoldersComeFirstThenTheFilesInsideThem) {
    auto zip = MakeZip({{"Chinese/", "", false},
                        {"Chinese/text.ini", "\xFF\xFEtext", true},
                        {"Chinese/UrlInfo.ini", "urls", true},
                        {"language.ini", "[Language]\r\n", true}});
    // Without a trailing "/" the target folder gets one, and missing parents are made.
    for (const std::wstring& target :
         {(dir_ / "a" / "b" / "language").wstring(), (dir_ / "c").wstring() + L"/"}) {
        Extract(zip, target);
        const fs::path t = target;
        EXPECT_TRUE(fs::is_directory(t / "Chinese"));
        EXPECT_EQ(ReadAll(t / "Chinese" / "text.ini"), "\xFF\xFEtext");
        EXPECT_EQ(ReadAll(t / "Chinese" / "UrlInfo.ini"), "urls");
        EXPECT_EQ(ReadAll(t / "language.ini"), "[Language]\r\n");
    }
}

TEST_F(ZipExtractTest, FileBeforeItsFolderIsNotWrittenAndTheFolderStaysEmpty) {
    // Missing parents are made for the target folder but not for an entry's file. "Dutch/text.ini"
    // therefore finds no folder and is dropped, and the later "Dutch/" does not bring it back.
    auto zip = MakeZip({{"Dutch/text.ini", "early", true}, {"Dutch/", "", false}});
    Extract(zip, dir_.wstring());
    EXPECT_TRUE(fs::is_directory(dir_ / "Dutch"));
    EXPECT_TRUE(fs::is_empty(dir_ / "Dutch"));
}

TEST_F(ZipExtractTest, EmptyFileStaysAnEmptyFile) {
    auto zip = MakeZip({{"empty.txt", "", true}, {"sub/", "", false}, {"sub/none", "", false}});
    Extract(zip, dir_.wstring());
    // An empty file has to be told from a skipped one, so its type and size are checked rather
    // than its content.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "sub" / "none"));
}

TEST_F(ZipExtractTest, EmptyTargetFolderWritesNothing) {
    // If an empty target were joined as it is, these names would land in the current folder. The
    // process id keeps them from meeting files of another run.
    const std::string name = "norvane-unzip-stray-" + std::to_string(getpid());
    auto zip = MakeZip({{name + "/", "", false}, {name + ".txt", "x", true}});
    Extract(zip, L"");
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(name + ".txt"));
    const std::wstring wide(name.begin(), name.end());
    // The two helpers are called directly as well, since the refusal must hold in each of them and
    // not just in the extraction around them.
    SaveZipEntryToFile(wide + L".txt", L"", reinterpret_cast<const std::uint8_t*>("x"), 1);
    CreateZipEntryFolder(wide + L"/", L"");
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(name + ".txt"));
}

TEST_F(ZipExtractTest, EntriesThatWouldLeaveTheTargetAreSkipped) {
    // The target lies two levels down, so an entry that climbed one level would land in "deep",
    // where the listing below sees it and TearDown removes it.
    const fs::path target = dir_ / "deep" / "target";
    const std::string abs = (dir_ / "absolute.txt").string();
    // "sub/../../up2.txt" goes down one level and up two, so it ends above the target although it
    // starts with a plain name. A test for a leading ".." alone would let it through.
    auto zip = MakeZip({{"../up.txt", "x", true},
                        {"sub/../../up2.txt", "x", true},
                        {"../updir/", "", false},
                        {"..", "", true},
                        {abs, "x", true},
                        {"/" + (dir_ / "absdir/").string(), "", false},
                        // Dots that climb nowhere are ordinary names.
                        {"..hidden", "h", true},
                        {"a..b/", "", false},
                        {"a..b/./c...txt", "c", true}});
    Extract(zip, target.wstring());
    EXPECT_FALSE(fs::exists(dir_ / "deep" / "up.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "deep" / "up2.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "deep" / "updir"));
    EXPECT_FALSE(fs::exists(dir_ / "absolute.txt"));
    // An absolute name is dropped, not stripped of its folders and stored inside the target.
    EXPECT_FALSE(fs::exists(target / "absolute.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "absdir"));
    // Nothing else landed anywhere: the target holds just the three safe entries.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        found.push_back(fs::relative(e.path(), dir_).string());
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"deep", "deep/target", "deep/target/..hidden",
                                               "deep/target/a..b", "deep/target/a..b/c...txt"}));
    EXPECT_EQ(ReadAll(target / "a..b" / "c...txt"), "c");
}

TEST_F(ZipExtractTest, EntryThatCannotBeDecompressedIsSkipped) {
    auto zip = MakeZip({{"bad.txt", "corrupt me", false}, {"good.txt", "fine", false}});
    const std::string victim = "corrupt me";
    // The entry's text has to stand uncompressed in the archive for this search to find it.
    // Flipping bit 0x20 turns its "c" into "C", so the data no longer fits the stored checksum
    // while the rest of the archive stays readable.
    auto at = std::search(zip.begin(), zip.end(), victim.begin(), victim.end());
    ASSERT_NE(at, zip.end());
    *at ^= 0x20;
    Extract(zip, dir_.wstring());
    EXPECT_FALSE(fs::exists(dir_ / "bad.txt"));
    // The entry after the damaged one is still written, so one bad entry does not end the run.
    EXPECT_EQ(ReadAll(dir_ / "good.txt"), "fine");
}

TEST_F(ZipExtractTest, RunningTwiceRewritesTheFilesAndLeavesOthers) {
    auto zip = MakeZip({{"English/", "", false}, {"English/text.ini", "fresh", true}});
    Extract(zip, dir_.wstring());
    // Longer than the "fresh" that replaces it, so a rewrite that did not first cut the file would
    // leave a tail.
    std::ofstream(dir_ / "English" / "text.ini") << "changed by hand, and longer than before";
    // This file is not in the archive and has to survive, which rules out clearing the folder
    // before unpacking.
    std::ofstream(dir_ / "English" / "pr_1.png") << "banner";
    Extract(zip, dir_.wstring());
    EXPECT_EQ(ReadAll(dir_ / "English" / "text.ini"), "fresh");
    EXPECT_EQ(ReadAll(dir_ / "English" / "pr_1.png"), "banner");
}

TEST_F(ZipExtractTest, BytesThatAreNoArchiveWriteNothingButTheFolder) {
    const std::string junk = "no zip at all";
    EXPECT_TRUE(ExtractZipToFolder(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size(),
                                   (dir_ / "t").wstring()));
    EXPECT_TRUE(fs::is_directory(dir_ / "t"));
    EXPECT_TRUE(fs::is_empty(dir_ / "t"));
    // A null pointer with size 0 counts as one more input without entries, and the call still
    // reports true.
    EXPECT_TRUE(ExtractZipToFolder(nullptr, 0, (dir_ / "u").wstring()));
}

// Entries are read by their place in the archive: of two entries of one name, each writes
// its own bytes, so the later one is what stays.
TEST_F(ZipExtractTest, EntriesOfOneNameAreWrittenInArchiveOrder) {
    auto zip = MakeZip({{"text.ini", "first", true}, {"text.ini", "second", false}});
    Extract(zip, dir_.wstring());
    EXPECT_EQ(ReadAll(dir_ / "text.ini"), "second");
}

// A reader that holds the old file open while another copy unpacks again keeps reading the
// old file whole; the path then names the new file, whole. No temporary name stays behind.
TEST_F(ZipExtractTest, ARewrittenFileReplacesTheOldOneWithoutTruncatingIt) {
    Extract(MakeZip({{"productInfo.ini", "the first copy's settings", true}}), dir_.wstring());
    std::ifstream reader(dir_ / "productInfo.ini", std::ios::binary);
    ASSERT_TRUE(reader);
    Extract(MakeZip({{"productInfo.ini", "the second copy's", true}}), dir_.wstring());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "the first copy's settings");
    EXPECT_EQ(ReadAll(dir_ / "productInfo.ini"), "the second copy's");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"productInfo.ini"});
}

// Two copies of the downloader: one unpacks over and over while the other reads the
// file: every read sees one whole version, never an empty or partial file.
TEST_F(ZipExtractTest, ASecondCopyUnpackingMeanwhileNeverShowsAPartialFile) {
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    const auto zipA = MakeZip({{"text.ini", a, true}});
    const auto zipB = MakeZip({{"text.ini", b, true}});
    Extract(zipA, dir_.wstring());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        (void)!write(ready[1], "go", 2);
        close(ready[1]);
        for (int i = 0; i < 400; ++i) {
            const auto& zip = i % 2 == 0 ? zipB : zipA;
            ExtractZipToFolder(zip.data(), zip.size(), dir_.wstring());
        }
        _exit(0);
    }
    close(ready[1]);
    char go[2];
    ASSERT_EQ(read(ready[0], go, 2), 2);
    close(ready[0]);
    int reads = 0;
    int bad = 0;
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        const std::string seen = ReadAll(dir_ / "text.ini");
        ++reads;
        if (seen != a && seen != b)
            ++bad;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// An entry too large for the memory there is fails alone, without ending the process: the
// entries after it are still written. (The sanitizers reserve address space of their own,
// so the limit below means nothing under them.)
TEST_F(ZipExtractTest, AnEntryTooLargeForMemoryFailsAloneAndCleanly) {
    const auto zip = MakeZip({{"huge.bin", std::string(std::size_t{256} << 20, '\0'), true},
                              {"after.txt", "still written", true}});
    ASSERT_FALSE(zip.empty());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for what the process has mapped now and 64 MiB more: not for 256 MiB.
        std::ifstream statm("/proc/self/statm");
        unsigned long long pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(3);
        ExtractZipToFolder(zip.data(), zip.size(), dir_.wstring());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir_ / "huge.bin"));
    EXPECT_EQ(ReadAll(dir_ / "after.txt"), "still written");
}
#endif
