// The markup reader: includes, defaults, custom attributes, failures; rich text; layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/Controls.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Skin.h"
#include "platform/ui/TextPaint.h"

namespace {

namespace fs = std::filesystem;

// Each test writes its own skin files, builds them through Build() and inspects what comes out.
// The manager passed to the builder is the fixture's pm, so window attributes and fonts read from
// the markup are checked on pm, while the control tree comes back separately.
class MarkupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name in the path keeps tests from reading each other's files. Leftovers of an
        // earlier run are removed first, and "sub" has to exist before Write() is given
        // "sub/part.xml", because an ofstream does not create folders.
        dir = fs::path(::testing::TempDir()) /
              ("markup-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
    }
    void Write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed when the statement ends,
        // before Build() reads it.
        std::ofstream(dir / name) << text;
    }
    std::unique_ptr<ui::Control> Build(const std::string& file, std::string* error) {
        return ui::BuildSkin(pm, ui::SkinArchive::FromFolder(dir.wstring()), file, error);
    }

    fs::path dir;
    ui::PaintManager pm;
};

TEST_F(MarkupTest, IncludesDefaultsAndCustomAttributes) {
    // The include names its source with a backslash although the file is written as sub/part.xml,
    // so both separators must lead to the same file.
    Write("main.xml", R"(<Window size="320,200" caption="0,0,0,24" mininfo="100,80">
        <Font id="3" name="DejaVu Sans" size="17" bold="true"/>
        <Default class="Button" textcolor="#FF112233" height="31"/>
        <VerticalLayout name="root">
          <Include source="sub\part.xml" name="included"/>
          <Button name="b2" height="40"/>
        </VerticalLayout></Window>)");
    // b1 sets neither height nor textcolor. It must get 31 and 0xFF112233 from the Default in
    // main.xml, which shows that defaults reach into included files.
    Write("sub/part.xml", R"(<HorizontalLayout height="50">
        <Button name="b1" font="3" imageIndex="7"/><Label name="l1" text="x &amp; y"/>
        </HorizontalLayout>)");
    std::string error;
    auto root = Build("main.xml", &error);
    ASSERT_TRUE(root) << error;
    // The name lookups below go through the manager, so it is given the tree first; root is empty
    // after the move.
    pm.AttachRoot(std::move(root));
    EXPECT_EQ(pm.GetInitSize(), (ui::Size{320, 200}));
    EXPECT_EQ(pm.GetMinInfo(), (ui::Size{100, 80}));
    EXPECT_EQ(pm.GetCaptionRect(), (ui::Rect{0, 0, 0, 24}));
    EXPECT_EQ(pm.GetFont(3).pixelSize, 17);
    EXPECT_TRUE(pm.GetFont(3).bold);

    ASSERT_NE(pm.FindControl(L"included"), nullptr) << "Include attributes name its root";
    auto* b1 = pm.Find<ui::Button>(L"b1");
    auto* b2 = pm.Find<ui::Button>(L"b2");
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b1->GetTextColor(), 0xFF112233u);
    EXPECT_EQ(b1->GetFixedHeight(), 31) << "default";
    EXPECT_EQ(b2->GetFixedHeight(), 40) << "own attribute wins over the default";
    // An attribute the button has no use for is kept as text, hence L"7" and not a number.
    EXPECT_EQ(b1->GetCustomAttribute(L"imageIndex"), L"7");
    EXPECT_EQ(pm.FindControl(L"l1")->GetText(), L"x & y");
    EXPECT_EQ(pm.Find<ui::Label>(L"b2"), b2) << "a button is a label";
    // b2 exists, as the line before shows, so the null here comes from the type asked for and not
    // from the name.
    EXPECT_EQ(pm.Find<ui::Edit>(L"b2"), nullptr);
}

TEST_F(MarkupTest, FailuresNameTheirCause) {
    Write("notwindow.xml", "<VerticalLayout/>");
    Write("broken.xml", "<Window><VerticalLayout></Window>");
    Write("unknown.xml", "<Window><Gadget/></Window>");
    Write("noinclude.xml", "<Window><Include source=\"gone.xml\"/></Window>");
    Write("escape.xml", "<Window><Include source=\"../outside.xml\"/></Window>");
    // The file includes itself, so only a limit on nesting ends the build.
    Write("loop.xml", "<Window><Include source=\"loop.xml\"/></Window>");
    Write("leaf.xml", "<Window><Label><Button/></Label></Window>");
    Write("empty.xml", "<Window><Font id=\"1\"/></Window>");
    struct Case {
        const char* file;
        const char* reason;
    } cases[] = {
        {"missing.xml", "no file missing.xml"}, {"notwindow.xml", "not Window"},
        {"broken.xml", "broken.xml:"},          {"unknown.xml", "unknown element Gadget"},
        {"noinclude.xml", "no file gone.xml"},  {"escape.xml", "no file ../outside.xml"},
        {"loop.xml", "nest too deep"},          {"leaf.xml", "cannot hold controls"},
        {"empty.xml", "holds no control"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case keeps the reason of one failure from satisfying the next.
        // The reasons are matched as substrings, so broken.xml pins only the file name prefix and
        // not the parser's wording.
        std::string error;
        EXPECT_EQ(Build(c.file, &error), nullptr) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    }
}

TEST(ParseColorTest, Forms) {
    // Six digits get an opaque alpha, so #FF0000 gives 0xFFFF0000, while eight digits carry their
    // own. Spaces around the value are ignored; a wrong digit count, a colour name, a non-hex
    // digit or empty text gives no value.
    struct {
        const wchar_t* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {L"#FF0000", 0xFFFF0000},   {L"#80102030", 0x80102030}, {L"0xFF00FF00", 0xFF00FF00},
        {L" #abcdef ", 0xFFABCDEF}, {L"#12345", std::nullopt},  {L"red", std::nullopt},
        {L"#GG0000", std::nullopt}, {L"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::ParseColor(c.text), c.value) << std::string(c.text, c.text + wcslen(c.text));
    }
}

TEST(RichTextTest, ColourRunsBecomeSpansAndTheRestIsEscaped) {
    // Colours come out in upper case, and a run left open is closed at the end of the text. A {/c}
    // with nothing to close stays literal, which is also why {c red}z{/c} survives whole: the bad
    // colour opens no run.
    struct {
        const wchar_t* text;
        const char* markup;
    } cases[] = {
        {L"plain", "plain"},
        {L"a {c #FF0000}b{/c} c", "a <span foreground=\"#FF0000\">b</span> c"},
        {L"{c #00ff00}open", "<span foreground=\"#00FF00\">open</span>"},
        {L"x{/c}y", "x{/c}y"},
        {L"{c red}z{/c}", "{c red}z{/c}"},
        {L"<b>&", "&lt;b&gt;&amp;"},
        {L"{c #112233}{c #445566}in{/c}{/c}",
         "<span foreground=\"#112233\"><span foreground=\"#445566\">in</span></span>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::text::ToPangoMarkup(c.text), c.markup);
    }
}

TEST(LayoutTest, FixedSizesStayAndStretchingOnesShareTheRest) {
    ui::PaintManager pm;
    auto root = std::make_unique<ui::VerticalLayout>();
    root->SetInset({5, 5, 5, 5});
    root->SetChildPadding(2);
    ui::Control* a = nullptr;
    ui::Control* b = nullptr;
    ui::Control* c = nullptr;
    ui::Control* hidden = nullptr;
    ui::Control* floating = nullptr;
    // The raw pointer is taken before the move because the layout owns the control afterwards. A
    // height of 0 marks a control that stretches.
    auto add = [&](int height, ui::Rect padding) {
        auto ctl = std::make_unique<ui::Control>();
        ctl->SetFixedHeight(height);
        ctl->SetPadding(padding);
        ui::Control* raw = ctl.get();
        root->Add(std::move(ctl));
        return raw;
    };
    // The hidden control asks for 1000, far more than there is, so counting it or its gap would
    // upset every position below. The floating one must not take part in the sharing either.
    a = add(30, {0, 0, 0, 0});
    hidden = add(1000, {0, 0, 0, 0});
    hidden->SetVisible(false);
    b = add(0, {3, 4, 3, 4});
    c = add(0, {0, 0, 0, 0});
    floating = add(10, {0, 0, 0, 0});
    floating->SetAttribute(L"float", L"true");
    floating->SetAttribute(L"pos", L"50,60,70,70");
    c->SetFixedWidth(40);
    pm.AttachRoot(std::move(root));
    pm.SetClientSize({200, 111});
    // The positions are read after a render, which is done only for the layout it brings; the
    // surface returned is the caller's to destroy.
    cairo_surface_destroy(pm.Render());
    // 101 inside the inset; 30 fixed, two gaps of 2, b's padding 8: 59 shared, 29 and 30.
    EXPECT_EQ(a->GetPos(), (ui::Rect{5, 5, 195, 35}));
    // From the top: a ends at 35, the gap of 2 and b's padding of 4 give 41, and 29 more give 70.
    // Then padding 4 and gap 2 lead to 76, and c's 30 end at 106, which is 111 less the inset. The
    // odd pixel goes to the last one.
    EXPECT_EQ(b->GetPos(), (ui::Rect{8, 41, 192, 70}));
    EXPECT_EQ(c->GetPos(), (ui::Rect{5, 76, 45, 106}));
    EXPECT_EQ(floating->GetPos(), (ui::Rect{50, 60, 70, 70}));
}

}  // namespace
