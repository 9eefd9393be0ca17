/*
 * Checks the zip reader against archives made in memory. MakeZip turns a list of name, content and
 * a deflate flag into bytes, OpenMemory gives an archive or nothing, and Read gives an entry's
 * content or nothing. The tests cover listing and exact names, ownership of the bytes, refusal of
 * incomplete input, damaged content and reads from several threads.
 */
#include "platform/ui/zip/ZipArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "support/TestZip.h"

using testsupport::MakeZip;
using testsupport::ZipItem;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The fixed seed gives the same text on each run. Sixteen letters carry four bits apiece, so
// 300000 of them deflate to no less than about 150000 bytes, still more than two chunks.
std::string Noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() % 16 + 'a');  // compressible, but not trivially
    return s;
}

}  // namespace

TEST(ZipArchive, ListsEntriesInArchiveOrderAndReadsStoredAndDeflated) {
    const std::string big = Noise(300000);  // several of the reader's 64 KiB chunks
    auto zip = MakeZip({{"b/", "", false},
                        {"b/stored.txt", "stored bytes", false},
                        {"a.bin", big, true},
                        {"empty.txt", "", true},
                        {"B/Stored.txt", "other case", true}});
    ASSERT_FALSE(zip.empty());
    auto archive = uizip::ZipArchive::OpenMemory(zip);
    ASSERT_TRUE(archive);
    const auto& entries = archive->Entries();
    ASSERT_EQ(entries.size(), 5u);
    const char* names[] = {"b/", "b/stored.txt", "a.bin", "empty.txt", "B/Stored.txt"};
    const bool folders[] = {true, false, false, false, false};
    // These are unpacked sizes: "other case" counts 10 although it is deflated.
    const std::uint64_t sizes[] = {0, 12, big.size(), 0, 10};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].isFolder, folders[i]) << names[i];
        EXPECT_EQ(entries[i].size, sizes[i]) << names[i];
    }
    EXPECT_EQ(archive->Read("b/stored.txt"), Bytes("stored bytes"));
    EXPECT_EQ(archive->Read("a.bin"), Bytes(big));
    EXPECT_EQ(archive->Read("B/Stored.txt"), Bytes("other case"));
    // An empty file and a folder give an empty vector, which is not the same as the missing value
    // for an unknown name.
    EXPECT_EQ(archive->Read("empty.txt"), std::vector<std::uint8_t>{});
    EXPECT_EQ(archive->Read("b/"), std::vector<std::uint8_t>{});
    EXPECT_FALSE(archive->Read("missing"));
    EXPECT_FALSE(archive->Read("B/stored.txt"));  // names compare exactly
}

TEST(ZipArchive, KeepsItsOwnCopyOfTheBytes) {
    auto zip = MakeZip({{"k.txt", "kept", true}});
    std::optional<uizip::ZipArchive> copy;
    {
        auto archive = uizip::ZipArchive::OpenMemory(zip);
        ASSERT_TRUE(archive);
        // The source bytes are wiped and the first archive is gone when the block ends, so the
        // read below succeeds only if the copy keeps the content alive itself.
        std::fill(zip.begin(), zip.end(), 0);
        copy = *archive;
    }
    EXPECT_EQ(copy->Read("k.txt"), Bytes("kept"));
}

TEST(ZipArchive, RefusesWhatIsNotAWholeArchive) {
    auto zip = MakeZip({{"x.txt", "some text", true}});
    ASSERT_FALSE(zip.empty());
    // A zip ends with a directory record of at least 22 bytes, so dropping 10 cuts into it.
    std::vector<std::uint8_t> truncated(zip.begin(), zip.end() - 10);
    // Begins with the signature of a real entry header. The space after \x04 is needed: a "b"
    // directly behind it would be read as part of the hex escape.
    std::vector<std::uint8_t> garbage = Bytes("PK\x03\x04 but nothing else of a zip");
    for (const auto& bytes : {std::vector<std::uint8_t>{}, garbage, truncated})
        EXPECT_FALSE(uizip::ZipArchive::OpenMemory(bytes)) << bytes.size();
}

TEST(ZipArchive, CorruptEntryDataIsNotReturned) {
    // Both entries are stored, not deflated, so the victim's text can be found literally in the
    // archive's bytes.
    auto zip = MakeZip({{"good.txt", "all good here", false}, {"bad.txt", "corrupt me", false}});
    const std::string victim = "corrupt me";
    auto at = std::search(zip.begin(), zip.end(), victim.begin(), victim.end());
    ASSERT_NE(at, zip.end());
    *at ^= 0x20;  // the stored bytes no longer match their CRC
    auto archive = uizip::ZipArchive::OpenMemory(zip);
    // Opening still succeeds, since content is checked entry by entry when it is read; the damage
    // to one leaves the other readable.
    ASSERT_TRUE(archive);
    EXPECT_FALSE(archive->Read("bad.txt"));
    EXPECT_EQ(archive->Read("good.txt"), Bytes("all good here"));
}

TEST(ZipArchive, SeveralThreadsReadOneArchive) {
    const std::string a = Noise(100000);
    auto zip = MakeZip({{"a", a, true}, {"b", "bee", true}});
    auto archive = uizip::ZipArchive::OpenMemory(zip);
    ASSERT_TRUE(archive);
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own slot of good, so no lock is needed, and the slots are compared after the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Adds 1 only when both reads are right, so 20 rounds without an error make 20.
                good[t] += archive->Read("a") == Bytes(a) && archive->Read("b") == Bytes("bee");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good, std::vector<int>(4, 20));
}
