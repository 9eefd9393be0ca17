#include "platform/os/Resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/os/ResourceFormat.h"
#include "platform/os/Utf8.h"

namespace {

std::wstring BuiltBinary(const char* name) {
    const char* dir = std::getenv("NORVANE_BIN_DIR");
    return pathconv::FromNative(std::string(dir ? dir : NORVANE_BUILD_BIN_DIR) + "/" + name);
}

}  // namespace

TEST(ResourceFormat, RoundTripsEntriesAndRejectsDamagedBlobs) {
    // The second entry has no data: a length of zero is valid and must come back as an empty view.
    std::vector<resource::Entry> entries = {{"ZIPRES", 104, {1, 2, 3}}, {"RCDATA", 106, {}}};
    auto blob = resource::EncodeBlob(entries);
    auto views = resource::DecodeBlob(blob);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ((*views)[0].type, "ZIPRES");
    EXPECT_EQ((*views)[0].id, 104u);
    EXPECT_EQ(std::vector<std::uint8_t>((*views)[0].data.begin(), (*views)[0].data.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE((*views)[1].data.empty());

    // Every shorter prefix is damaged: an entry or its data would lie past the end.
    for (std::size_t n = 0; n + 1 < blob.size(); ++n) {
        auto cut = std::span<const std::uint8_t>(blob).first(n);
        EXPECT_FALSE(resource::DecodeBlob(cut)) << n;
    }
}

TEST(Resource, TheBuiltDownloaderCarriesItsVersionBlock) {
    auto block = resource::ReadVersionBlock(BuiltBinary("norvane-setup"));
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->hasTranslation);
    EXPECT_TRUE(block->hasFixedVersion);
    EXPECT_FALSE(block->strings[L"FileDescription"].empty());
}

TEST(Resource, FilesWithoutTheSectionHaveNoResources) {
    EXPECT_FALSE(resource::ReadVersionBlock(L"/bin/true"));
    EXPECT_FALSE(resource::Load(L"/nonexistent/file", "VERSION", 1));
    EXPECT_FALSE(resource::Load(L"/etc/hostname", "VERSION", 1));  // not ELF
    // This file does carry a version resource, but under id 1; another id is not answered with it.
    EXPECT_FALSE(resource::Load(BuiltBinary("norvane-setup"), "VERSION", 2));
}

TEST(Resource, ParseVersionBlockNeedsFourNumbers) {
    auto good = resource::ParseVersionBlock("FileVersion=4.3.0.1\r\nTranslation=040904b0\r\n");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->hasFixedVersion);
    EXPECT_EQ(good->fileVersion, (std::array<std::uint16_t, 4>{4, 3, 0, 1}));
    // Three numbers do not spoil the block: it still parses, and only the fixed version is marked
    // as absent. The lines end in a bare newline here and in CR LF above; both are accepted.
    auto bad = resource::ParseVersionBlock("FileVersion=4.3.0\nTranslation=040904b0\n");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->hasFixedVersion);
}
