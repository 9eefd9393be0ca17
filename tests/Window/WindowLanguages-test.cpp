// Every shipped language in the window: each text of the home page, the path panel and the
// progress page shows whole (the painter reports any text it cuts short or that reaches
// past its control), the message boxes' buttons speak the language, and each page is
// saved for a look by eye.
#include <gtest/gtest.h>

#include "Window/DuiFrameWnd.h"
#include "WindowFixture.h"
#include "platform/os/Resource.h"
#include "platform/ui/TextPaint.h"

namespace windowtest {
namespace {

struct Language {
    const char* locale;      // the LANGUAGE value that picks it
    const wchar_t* folder;   // the configuration's folder of its texts
    const char* renderName;  // of the saved images
};

constexpr Language kLanguages[] = {
    {"en_US", L"English", "english"},     {"zh_CN", L"Chinese", "chinese"},
    {"zh_TW", L"ChineseTW", "chinesetw"}, {"nl_NL", L"Dutch", "dutch"},
    {"fr_FR", L"French", "french"},       {"de_DE", L"German", "german"},
    {"it_IT", L"Italian", "italian"},     {"ja_JP", L"Japanese", "japanese"},
    {"ko_KR", L"Korean", "korean"},       {"pt_PT", L"Portuguese", "portuguese"},
    {"es_ES", L"Spanish", "spanish"},
};

// By name, so that the test names carry no bytes.
void PrintTo(const Language& lang, std::ostream* os) {
    *os << lang.renderName;
}

std::string Describe(const std::vector<ui::PaintManager::CutText>& cuts) {
    std::string out;
    for (const auto& cut : cuts) {
        out += utf8::Encode(cut.control) + ": \"" + utf8::Encode(cut.text) + "\"\n";
    }
    return out;
}

class WindowLanguageTest : public WindowTest, public ::testing::WithParamInterface<Language> {
protected:
    // Paints the window, saves it and gives the texts that did not show whole.
    std::vector<ui::PaintManager::CutText> Render(const std::string& page) {
        (void)window->GetPaintManager().TakeCutTexts();
        std::string file = page + "-" + GetParam().renderName + ".png";
        EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / file).string()));
        return window->GetPaintManager().TakeCutTexts();
    }
};

TEST_P(WindowLanguageTest, EveryTextShowsWhole) {
    const Language& lang = GetParam();
    StartWindow(lang.locale);
    ASSERT_EQ(window->LangManager.GetLanguageFolder(), lang.folder);
    // The texts are the language's own, not the built-in English ones.
    if (lang.folder != std::wstring(L"English")) {
        EXPECT_NE(Text(L"chk_fold"), DefaultLanguageTexts.at(L"STR_CUSTOMIZE_INSTALL"));
    }

    auto cuts = Render("home");
    EXPECT_TRUE(cuts.empty()) << Describe(cuts);

    // The finished page: Start in place of Install.
    window->FindControl(L"btn_install")->SetVisible(false);
    window->FindControl(L"btn_start")->SetVisible(true);
    cuts = Render("finish");
    EXPECT_TRUE(cuts.empty()) << Describe(cuts);
    window->FindControl(L"btn_start")->SetVisible(false);
    window->FindControl(L"btn_install")->SetVisible(true);

    // The path panel, with its tip line.
    window->ShowTip(window->LangManager.GetText(L"STR_PATH_INVALID"));
    ASSERT_TRUE(Visible(L"bottomLayout"));
    ASSERT_TRUE(Visible(L"label_tip"));
    cuts = Render("path");
    EXPECT_TRUE(cuts.empty()) << Describe(cuts);

    window->UpdateWindowSate(kWindow_Downloading);
    window->SetProgress(100);
    ASSERT_EQ(Page(), 1);
    cuts = Render("progress");
    EXPECT_TRUE(cuts.empty()) << Describe(cuts);
}

TEST_P(WindowLanguageTest, MessageBoxButtonsSpeakTheLanguage) {
    const Language& lang = GetParam();
    StartWindow(lang.locale);
    ASSERT_EQ(window->LangManager.GetLanguageFolder(), lang.folder);
    ui::MessageBox(window->GetHWND(), window->LangManager.GetText(L"STR_OPERATE_TIP"),
                   window->GetWindowTitle(), ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING);
    ui::MessageBox(window->GetHWND(), window->LangManager.GetText(L"STR_CLOSE_TIP1"),
                   window->GetWindowTitle(), ui::MB_YESNO | ui::MB_ICONQUESTION);
    auto boxes = host->MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);

    // The failure box's text tells the user which button does what: each button it
    // names is there.
    const auto& failure = boxes[0];
    ASSERT_EQ(failure.buttons.size(), 3u);
    const int ids[] = {ui::IDABORT, ui::IDRETRY, ui::IDIGNORE};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(failure.buttons[i].id, ids[i]);
        EXPECT_NE(failure.text.find(failure.buttons[i].label), std::wstring::npos)
            << utf8::Encode(failure.buttons[i].label) << " is not named in "
            << utf8::Encode(failure.text);
    }
    const auto& question = boxes[1];
    ASSERT_EQ(question.buttons.size(), 2u);
    EXPECT_EQ(question.buttons[0].id, ui::IDYES);
    EXPECT_EQ(question.buttons[1].id, ui::IDNO);
    EXPECT_NE(question.buttons[0].label, question.buttons[1].label);
    if (lang.folder != std::wstring(L"English")) {
        EXPECT_NE(question.buttons[0].label, L"Yes");
        EXPECT_NE(failure.buttons[1].label, L"Retry");
    }
}

INSTANTIATE_TEST_SUITE_P(Shipped, WindowLanguageTest, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return std::string(info.param.renderName); });

// Without the configuration the built-in texts show, with no licence colour: the
// licence line is plain text in the control's colour, not its markup.
TEST_F(WindowTest, WithoutConfigurationTheLicenceShowsNoMarkup) {
    ui::PaintManager::SetResourceLoader(
        [](std::string_view type, std::uint32_t id) -> std::optional<std::vector<std::uint8_t>> {
            if (type == "RCDATA" && id == kConfigResourceId) {
                return std::nullopt;
            }
            return resource::LoadOwn(type, id);
        });
    StartWindow("en_US");
    EXPECT_FALSE(fs::exists(DataFolder() / "language" / "English" / "text.ini"));
    std::wstring licence = Text(L"btn_lisence");
    ASSERT_NE(licence.find(L"{c }"), std::wstring::npos) << utf8::Encode(licence);
    std::string markup = ui::text::ToPangoMarkup(licence);
    EXPECT_EQ(markup.find('{'), std::string::npos) << markup;
    EXPECT_NE(markup.find("Norvane License Agreement"), std::string::npos) << markup;

    (void)window->GetPaintManager().TakeCutTexts();
    EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / "home-noconfig.png").string()));
    auto cuts = window->GetPaintManager().TakeCutTexts();
    EXPECT_TRUE(cuts.empty()) << Describe(cuts);
}

}  // namespace
}  // namespace windowtest
