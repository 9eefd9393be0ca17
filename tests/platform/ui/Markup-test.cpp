// The markup reader: includes, defaults, custom attributes, failures; rich text; layout.
#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/ui/Controls.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/MessageBoxLabels.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Parse.h"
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
    struct {
        const wchar_t* text;
        const char* markup;
    } cases[] = {
        {L"plain", "plain"},
        {L"a {c #FF0000}b{/c} c", "a <span foreground=\"#FF0000\">b</span> c"},
        {L"{c #00ff00}open", "<span foreground=\"#00FF00\">open</span>"},
        {L"x{/c}y", "x{/c}y"},
        {L"{c red}z{/c}", "{c red}z{/c}"},
        // No colour given (an empty colour value put in): the run keeps the text's colour.
        {L"agree to {c }Brand{/c}", "agree to <span>Brand</span>"},
        {L"{c  }x{/c}y", "<span>x</span>y"},
        {L"{c }open", "<span>open</span>"},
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

TEST(ImageValueTest, PathsMayHoldQuotesAndEquals) {
    struct {
        std::wstring value;
        std::wstring file;
        std::optional<ui::Rect> dest;
    } cases[] = {
        {L"img/x.png", L"img/x.png", std::nullopt},
        {L"img\\default.png", L"img\\default.png", std::nullopt},
        {L"file='img/fold.png' dest='178,15,190,27'", L"img/fold.png", ui::Rect{178, 15, 190, 27}},
        // A plain file path that holds both ' and =: the whole of it is the file.
        {L"/data/it's a=b/pr_1.png", L"/data/it's a=b/pr_1.png", std::nullopt},
        {L"/data/dest='1,2,3,4'/pr_1.png", L"/data/dest='1,2,3,4'/pr_1.png", std::nullopt},
        // Quoted, a quote inside is doubled.
        {L"file='/d/it''s=x/pr_1.png' dest='0,0,4,4'", L"/d/it's=x/pr_1.png", ui::Rect{0, 0, 4, 4}},
        {ui::ImageFileValue(L"/data/it's a=b/pr_1.png"), L"/data/it's a=b/pr_1.png", std::nullopt},
        {ui::ImageFileValue(L"/x/'' dest='1,1,2,2'"), L"/x/'' dest='1,1,2,2'", std::nullopt},
        {ui::ImageFileValue(L"/plain/pr_2.png"), L"/plain/pr_2.png", std::nullopt},
    };
    for (const auto& c : cases) {
        ui::parse::ImageRef ref = ui::parse::Image(c.value);
        EXPECT_EQ(ref.file, c.file) << ui::parse::Narrow(c.value);
        EXPECT_EQ(ref.dest, c.dest) << ui::parse::Narrow(c.value);
    }
    EXPECT_EQ(ui::ImageFileValue(L"/a'b"), L"file='/a''b'");
}

// The painter reports each text that does not show whole, and only those.
TEST(CutTextTest, ReportsTextsCutShortOrReachingPastTheirControl) {
    const std::wstring sentence = L"Read the licence agreement before you install the program";
    struct {
        const char* what;
        const wchar_t* cls;
        std::wstring text;
        int width, height;
        bool multiLine;
        bool markup;
        bool cut;
    } cases[] = {
        {"fits on its line", L"Label", L"Install", 200, 20, false, false, false},
        {"cut short on one line", L"Label", sentence, 120, 20, false, false, true},
        {"a button cut short", L"Button", sentence, 120, 40, false, false, true},
        {"wrapped with room", L"Label", sentence, 120, 120, true, false, false},
        {"wrapped past its height", L"Label", sentence, 120, 20, true, false, true},
        {"text wraps by its class", L"Text", sentence, 120, 20, false, false, true},
        {"too low for one line", L"Label", L"Install", 200, 6, false, false, true},
        {"markup counted without its tags", L"Button", L"{c #112233}Install{/c} now {c }please{/c}",
         200, 20, false, true, false},
        {"markup cut short", L"Button", L"{c #112233}" + sentence + L"{/c}", 120, 20, false, true,
         true},
        {"right to left, fits", L"Label",
         L"\x644\x642\x62F \x642\x631\x623\x62A \x648\x648\x627\x641\x642\x62A", 200, 20, false,
         false, false},
    };
    for (const auto& c : cases) {
        ui::PaintManager pm;
        auto root = std::make_unique<ui::VerticalLayout>();
        auto control = ui::CreateControl(c.cls);
        ASSERT_TRUE(control) << c.what;
        control->SetName(L"probe");
        control->SetText(c.text);
        control->SetFixedWidth(c.width);
        control->SetFixedHeight(c.height);
        control->SetAttribute(L"multiline", c.multiLine ? L"true" : L"false");
        control->SetAttribute(L"markup", c.markup ? L"true" : L"false");
        root->Add(std::move(control));
        pm.AttachRoot(std::move(root));
        pm.SetClientSize({400, 300});
        cairo_surface_destroy(pm.Render());
        auto cuts = pm.TakeCutTexts();
        EXPECT_EQ(!cuts.empty(), c.cut) << c.what;
        if (!cuts.empty()) {
            EXPECT_EQ(cuts[0].control, L"probe") << c.what;
            EXPECT_EQ(cuts[0].text, c.text) << c.what;
        }
        EXPECT_TRUE(pm.TakeCutTexts().empty()) << "taken once: " << c.what;
    }
}

TEST(CutTextTest, AContainerSmallerThanItsControlCutsTheText) {
    for (bool roomy : {true, false}) {
        ui::PaintManager pm;
        auto root = std::make_unique<ui::VerticalLayout>();
        auto box = std::make_unique<ui::HorizontalLayout>();
        box->SetFixedHeight(30);
        box->SetFixedWidth(roomy ? 300 : 60);
        auto label = std::make_unique<ui::Label>();
        label->SetText(L"Customize Installation");
        // Floating at a fixed place, the label keeps its width whatever its box has.
        label->SetAttribute(L"float", L"true");
        label->SetAttribute(L"pos", L"0,0,250,30");
        box->Add(std::move(label));
        root->Add(std::move(box));
        pm.AttachRoot(std::move(root));
        pm.SetClientSize({400, 100});
        cairo_surface_destroy(pm.Render());
        EXPECT_EQ(pm.TakeCutTexts().empty(), roomy) << (roomy ? "roomy" : "narrow");
    }
}

TEST(MessageBoxLabelsTest, ButtonsInTheLanguageGiven) {
    using Buttons = std::vector<std::pair<int, std::wstring>>;
    struct {
        unsigned flags;
        const wchar_t* language;
        Buttons buttons;
    } cases[] = {
        {ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING,
         L"German",
         {{ui::IDABORT, L"Abbrechen"},
          {ui::IDRETRY, L"Wiederholen"},
          {ui::IDIGNORE, L"Ignorieren"}}},
        {ui::MB_ABORTRETRYIGNORE,
         L"Dutch",
         {{ui::IDABORT, L"Afbreken"}, {ui::IDRETRY, L"Opnieuw"}, {ui::IDIGNORE, L"Negeren"}}},
        {ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_RTLREADING,
         L"French",
         {{ui::IDYES, L"Oui"}, {ui::IDNO, L"Non"}}},
        {ui::MB_OKCANCEL | ui::MB_ICONWARNING,
         L"Spanish",
         {{ui::IDOK, L"Aceptar"}, {ui::IDCANCEL, L"Cancelar"}}},
        {ui::MB_OK, L"Chinese", {{ui::IDOK, L"\x786E\x5B9A"}}},
        {ui::MB_RETRYCANCEL,
         L"Japanese",
         {{ui::IDRETRY, L"\x518D\x8A66\x884C"}, {ui::IDCANCEL, L"\x30AD\x30E3\x30F3\x30BB\x30EB"}}},
        {ui::MB_YESNOCANCEL,
         L"Korean",
         {{ui::IDYES, L"\xC608"},
          {ui::IDNO, L"\xC544\xB2C8\xC694"},
          {ui::IDCANCEL, L"\xCDE8\xC18C"}}},
        // A language without words of its own, or a name in other letters, is English.
        {ui::MB_OKCANCEL, L"Klingon", {{ui::IDOK, L"OK"}, {ui::IDCANCEL, L"Cancel"}}},
        {ui::MB_YESNO, L"german", {{ui::IDYES, L"Yes"}, {ui::IDNO, L"No"}}},
        {ui::MB_YESNO, L"", {{ui::IDYES, L"Yes"}, {ui::IDNO, L"No"}}},
    };
    for (const auto& c : cases) {
        Buttons got;
        for (const auto& b : ui::MessageBoxButtons(c.flags, c.language)) {
            got.emplace_back(b.id, b.label);
        }
        EXPECT_EQ(got, c.buttons) << ui::parse::Narrow(c.language) << " " << c.flags;
    }
}

// Alt and a letter take a button; within one box no two buttons share the letter, and
// the questions' answers have one in every language that writes with letters.
TEST(MessageBoxLabelsTest, AccessKeysAreDistinctInEveryBox) {
    for (const wchar_t* language :
         {L"English", L"German", L"Dutch", L"French", L"Italian", L"Spanish", L"Portuguese",
          L"Chinese", L"ChineseTW", L"Japanese", L"Korean"}) {
        for (unsigned type : {ui::MB_OK, ui::MB_OKCANCEL, ui::MB_ABORTRETRYIGNORE,
                              ui::MB_YESNOCANCEL, ui::MB_YESNO, ui::MB_RETRYCANCEL}) {
            std::set<wchar_t> keys;
            for (const auto& b : ui::MessageBoxButtons(type, language)) {
                if (b.id == ui::IDOK || b.id == ui::IDCANCEL) {
                    EXPECT_EQ(b.accessKey, 0) << ui::parse::Narrow(language);
                    continue;
                }
                EXPECT_NE(b.accessKey, 0) << ui::parse::Narrow(language) << " " << b.id;
                EXPECT_TRUE(keys.insert(std::towupper(b.accessKey)).second)
                    << ui::parse::Narrow(language) << " " << type;
            }
        }
    }
    // English keeps the letters the desktop's own boxes have.
    auto yesNo = ui::MessageBoxButtons(ui::MB_YESNO, L"English");
    EXPECT_EQ(yesNo[0].accessKey, L'Y');
    EXPECT_EQ(yesNo[1].accessKey, L'N');
    EXPECT_EQ(ui::MessageBoxButtons(ui::MB_ABORTRETRYIGNORE, L"English")[1].accessKey, L'R');
}

}  // namespace
