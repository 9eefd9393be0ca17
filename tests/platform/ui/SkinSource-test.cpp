// Where the window's skin comes from: a zip held as a module resource, or a folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/ui/headless/HeadlessHost.h"
#include "tests/platform/ui/SampleWindow.h"

namespace {

// The resource loader is set on the class, not on an object, so it would outlast the test;
// TearDown clears it even after a failed assertion. The host is a member, so it outlives the
// windows local to a test.
class SkinSourceTest : public ::testing::Test {
protected:
    void TearDown() override { ui::PaintManager::SetResourceLoader(nullptr); }
    ui::headless::HeadlessHost host;
};

TEST_F(SkinSourceTest, AMissingSkinIsReportedAndNoWindowIsMade) {
    ui::PaintManager::SetResourceLoader(
        [](std::string_view, std::uint32_t) { return std::nullopt; });
    uitest::SampleWindow fromResource;
    fromResource.resourceType_ = ui::UILIB_ZIPRESOURCE;
    EXPECT_FALSE(fromResource.Create(nullptr, L"x"));
    EXPECT_NE(fromResource.skinError.find("ZIPRES 104"), std::string::npos)
        << fromResource.skinError;
    EXPECT_FALSE(ui::IsWindow(&fromResource));

    // This time the resource is found but its seven bytes are no zip, so only the presence of a
    // reason is checked.
    ui::PaintManager::SetResourceLoader([](std::string_view, std::uint32_t) {
        return std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'z', 'i', 'p'};
    });
    uitest::SampleWindow notZip;
    notZip.resourceType_ = ui::UILIB_ZIPRESOURCE;
    EXPECT_FALSE(notZip.Create(nullptr, L"x"));
    EXPECT_FALSE(notZip.skinError.empty());

    ui::PaintManager::SetResourcePath(uitest::SampleSkinFolder().wstring() + L"/");
    // The resource type is left at UILIB_FILE, so this window looks in the folder set above and
    // not at the loader.
    uitest::SampleWindow wrongFile(L"right_to_left.xml");
    EXPECT_FALSE(wrongFile.Create(nullptr, L"x"));
    EXPECT_NE(wrongFile.skinError.find("right_to_left.xml"), std::string::npos);
}

TEST_F(SkinSourceTest, ASkinZipResourceBuildsTheSameWindow) {
#ifndef NORVANE_UI_SAMPLE_ZIP
    GTEST_SKIP() << "built without the zip reader";
#else
    std::ifstream in(NORVANE_UI_SAMPLE_ZIP, std::ios::binary);
    std::vector<std::uint8_t> zip{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    ASSERT_FALSE(zip.empty());
    // The lambda holds zip by reference and hands out a copy per call, so zip must live as long as
    // the loader is used.
    ui::PaintManager::SetResourceLoader([&](std::string_view type, std::uint32_t id) {
        return type == "ZIPRES" && id == 104 ? std::optional(zip) : std::nullopt;
    });
    // No such folder exists, so whatever the window shows can only have come from the zip.
    ui::PaintManager::SetResourcePath(L"/nonexistent/");
    uitest::SampleWindow window;
    window.resourceType_ = ui::UILIB_ZIPRESOURCE;
    ASSERT_TRUE(window.Create(nullptr, L"zip")) << window.skinError;
    // Setting the alpha bits on the pixel limits the comparison to its colour.
    EXPECT_EQ(host.PixelAt(window, {12, 42}) | 0xFF000000u, 0xFF20A040u) << "image from the zip";
    EXPECT_EQ(host.PixelAt(window, {331, 41}) | 0xFF000000u, 0xFF1060F0u);
    EXPECT_NE(window.FindControl(L"banner"), nullptr) << "included file from the zip";
    // The second page has to be selected before its banner can show up in the pixel read next.
    ASSERT_TRUE(window.FindControl<ui::TabLayout>(L"switch")->SelectItem(1));
    EXPECT_EQ(host.PixelAt(window, {200, 100}) | 0xFF000000u, 0xFF8020A0u)
        << "img\\banner.png found with a backslash";
#endif
}

}  // namespace
