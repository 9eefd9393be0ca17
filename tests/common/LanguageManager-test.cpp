/*
 * Checks how LanguageManager turns the user's language and a folder of ini files into texts,
 * product values and URLs, together with the string helpers for splitting, replacing and URL
 * extension. The fixture tests write small ini trees into a temporary folder, load them and
 * compare what the getters return. The last test instead unpacks the configuration zip embedded in
 * the built setup program and goes through each shipped language. The order is the same
 * throughout: set the language, put the files in place, call Init, then set the domain and read
 * values. The LANGUAGE variable belongs to the whole process, so tests that depend on it hold a
 * guard object while they run.
 */
#include "common/LanguageManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/SystemUtils.h"
#include "common/ZipExtract.h"
#include "norvane/BuildSettings.h"
#include "platform/os/Resource.h"
#include "platform/ui/zip/ZipArchive.h"

namespace fs = std::filesystem;

namespace {

// The user-interface language follows LANGUAGE first; restored after each test.
class ScopedLanguage {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // refers to the environment's own storage and may not survive the change.
    explicit ScopedLanguage(const char* locale) {
        if (const char* old = getenv("LANGUAGE"))
            old_ = old;
        setenv("LANGUAGE", locale, 1);
    }
    // Puts back exactly what was there, which includes removing the variable if it did not exist.
    // Guards may overlap in one scope, since destruction in reverse order unwinds the saved values
    // correctly.
    ~ScopedLanguage() {
        if (old_) {
            setenv("LANGUAGE", old_->c_str(), 1);
        } else {
            unsetenv("LANGUAGE");
        }
    }

private:
    // Empty means the variable was not set at all, which is kept apart from a variable set to an
    // empty string.
    std::optional<std::string> old_;
};

// Gives each test its own empty folder, so no ini file from one test can be seen by another. Tests
// that write no language.ini get English whatever the environment says, and so need no
// ScopedLanguage.
class LanguageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string and holds the real folder name only after the call.
        std::string tmpl = (fs::temp_directory_path() / "norvane-lang-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The base passed to Init ends in a slash here and in the shipped test; keep it when
        // changing the path.
        base_ = dir_.wstring() + L"/";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An ini file as shipped: UTF-16LE with the byte-order mark and CR LF line ends.
    void WriteIni(const std::string& name, const std::wstring& section,
                  const std::vector<std::wstring>& lines) {
        // Writes one section and replaces any earlier file of that name, so a test can call this
        // again to change its input. The name may include a subfolder, as in "Chinese/text.ini",
        // which is created on demand.
        std::wstring text = L"[" + section + L"]\r\n";
        for (const auto& l : lines)
            text += l + L"\r\n";
        std::string bytes = "\xFF\xFE";
        // Emits the low byte first, so U+9690 becomes 90 96. Only 16 bits of each character are
        // kept, which limits test texts to characters up to U+FFFF.
        for (wchar_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
        }
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }

    // Unlike the other ini files this one is written as single bytes without a byte-order mark,
    // and the caller supplies the CR LF after each line. Keys are numeric language identifiers,
    // values are folder names.
    void WriteLanguageIni(const std::string& lines) {
        std::ofstream(dir_ / "language.ini", std::ios::binary) << "[Language]\r\n" << lines;
    }

    void WriteProduct(const std::vector<std::wstring>& lines) {
        WriteIni("productInfo.ini", L"PRODUCT", lines);
    }

    // Loads a new manager from the files as they are now, so files and ScopedLanguage must be set
    // up before the call. The domain of the result is still empty.
    LanguageManager Init() {
        LanguageManager lm;
        lm.Init(base_);
        return lm;
    }

    fs::path dir_;
    std::wstring base_;
};

}  // namespace

TEST_F(LanguageManagerTest, LanguageFollowsTheUserInterfaceLanguage) {
    WriteLanguageIni("1033=English\r\n2052=Chinese\r\n1028=ChineseTW\r\n");
    WriteIni("Chinese/text.ini", L"LANSTR", {L"STR_HIDE=\u9690\u85cf"});
    struct Case {
        const char* locale;
        const wchar_t* folder;
    };
    // The folder name comes from the table alone: only the Chinese folder exists on disk here, yet
    // English and ChineseTW are reported too. ru_RU has no row in the table and ends up with
    // English.
    for (const Case& c : {Case{"en_US", L"English"}, Case{"zh_CN", L"Chinese"},
                          Case{"zh_TW", L"ChineseTW"}, Case{"ru_RU", L"English"}}) {
        // Must stand before Init, which picks the language, and is undone at the end of each
        // round.
        ScopedLanguage lang(c.locale);
        LanguageManager lm = Init();
        EXPECT_EQ(lm.GetLanguageFolder(), c.folder) << c.locale;
        EXPECT_FALSE(lm.rightToLeft);
    }
    // Still alive when the zh_TW guard below is created. That one saves "zh_CN" and puts it back
    // first, then this one restores the original value.
    ScopedLanguage zh("zh_CN");
    EXPECT_EQ(Init().GetText(L"STR_HIDE"), L"\u9690\u85cf");
    // A folder named but not shipped behaves like missing text and URL files.
    ScopedLanguage tw("zh_TW");
    LanguageManager lm = Init();
    // Texts have a built-in English table to fall back on, URLs have none, hence "Hide" here and
    // an empty string for the licence.
    EXPECT_EQ(lm.GetText(L"STR_HIDE"), L"Hide");
    EXPECT_EQ(lm.GetLicenceUrl(), L"");
}

// The locale asks for Chinese, but without language.ini there is nothing to map it to a folder.
TEST_F(LanguageManagerTest, WithoutLanguageTableEnglishIsKept) {
    ScopedLanguage lang("zh_CN");
    EXPECT_EQ(Init().GetLanguageFolder(), L"English");
}

// The direction depends on the folder name in language.ini, compared with case: "Arabic" sets the
// flag, "arabic" does not, although the locale stays ar_SA.
TEST_F(LanguageManagerTest, ArabicFolderIsRightToLeftOnlyWhenSpelledExactly) {
    ScopedLanguage lang("ar_SA");
    WriteIni("Arabic/text.ini", L"LANSTR", {L"STR_HIDE=\u0625\u062e\u0641\u0627\u0621"});
    WriteIni("Arabic/UrlInfo.ini", L"URL", {L"STR_INSTALL_URL=https://p.example/a"});
    WriteLanguageIni("1025=Arabic\r\n");
    LanguageManager lm = Init();
    EXPECT_TRUE(lm.rightToLeft);
    EXPECT_EQ(lm.GetText(L"STR_HIDE"), L"\u0625\u062e\u0641\u0627\u0621");
    EXPECT_EQ(lm.GetInstalledUrl(), L"https://p.example/a");
    // Init starts afresh.
    lm.domain = L"com_x";
    // Replaces the table and loads it into the same object, so a flag or domain left over from the
    // first Init would show up in the checks below.
    WriteLanguageIni("1025=arabic\r\n");
    lm.Init(base_);
    EXPECT_FALSE(lm.rightToLeft);
    EXPECT_EQ(lm.GetDomain(), L"");
    EXPECT_EQ(lm.GetLanguageFolder(), L"arabic");
}

TEST_F(LanguageManagerTest, BuiltInTextsGetTheProductValues) {
    {
        LanguageManager lm = Init();  // no files at all
        // The product name stands in front of " Setup" and is empty without productInfo.ini, so
        // the leading blank remains. The licence text below keeps a blank after "{c" for the same
        // reason, while the brand has a default.
        EXPECT_EQ(lm.GetText(L"STR_MESSAGEBOX_TITLE"), L" Setup");
        EXPECT_EQ(lm.GetText(L"STR_LISENCE"),
                  L"I've read and agreed to {c }Norvane License Agreement{/c}");
        EXPECT_EQ(lm.GetText(L"STR_MB"), L"MB");
        // An unknown key gives an empty string.
        EXPECT_EQ(lm.GetText(L"STR_NOT_THERE"), L"");
        EXPECT_EQ(lm.GetBrandName(), L"Norvane");
        EXPECT_TRUE(lm.IsRunAsAdmin());
        EXPECT_EQ(lm.GetInstallSubDir(), L"");
        EXPECT_EQ(lm.GetExeRelativePath(), L"");
    }
    WriteProduct({L"STR_PRODUCT_NAME=Astrel for Android", L"STR_LISENCE_COLOR=#52d104",
                  L"STR_BRAND_NAME=Brenvik"});
    LanguageManager lm = Init();
    EXPECT_EQ(lm.GetText(L"STR_MESSAGEBOX_TITLE"), L"Astrel for Android Setup");
    EXPECT_EQ(lm.GetText(L"STR_LISENCE"),
              L"I've read and agreed to {c #52d104}Brenvik License Agreement{/c}");
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(lm.GetText(L"STR_SOFT_RUN").rfind(L"Astrel for Android is running.", 0), 0u);
    // The blank is a no-break space, and an ordinary one would fail the comparison.
    EXPECT_EQ(lm.GetText(L"STR_START"), L"Start\u00a0Now");
    // The shipped test lists the same number of keys in textKeys. A new built-in text changes this
    // count and is checked in the translations only once its key is added there.
    EXPECT_EQ(DefaultLanguageTexts.size(), 18u);
}

TEST_F(LanguageManagerTest, PlaceholdersAreReplacedOnceInOrderAndOnlyInCapitals) {
    // The values contain placeholder words themselves, so the results reveal the order of
    // replacement: PRODUCT and COLOR are both filled in before BRAND.
    WriteProduct({L"STR_PRODUCT_NAME=PRODUCT and BRAND", L"STR_LISENCE_COLOR=BRANDCOLOR",
                  L"STR_BRAND_NAME=Brenvik"});
    WriteIni("English/text.ini", L"LANSTR",
             {L"STR_HIDE=product PRODUCT Product", L"STR_BROWSE=COLOR|BRAND"});
    LanguageManager lm = Init();
    // The product name is put in once, its own PRODUCT left alone, its BRAND filled later.
    EXPECT_EQ(lm.GetText(L"STR_MESSAGEBOX_TITLE"), L"PRODUCT and Brenvik Setup");
    EXPECT_EQ(lm.GetText(L"STR_HIDE"), L"product PRODUCT and Brenvik Product");
    // "COLOR|BRAND" first becomes "BRANDCOLOR|BRAND" and then "BrenvikCOLOR|Brenvik". With BRAND
    // replaced first, the BRAND brought in by the colour would remain. The COLOR inside the
    // inserted value is not expanded again.
    EXPECT_EQ(lm.GetText(L"STR_BROWSE"), L"BrenvikCOLOR|Brenvik");
    // Product and URL values themselves are never replaced in.
    EXPECT_EQ(lm.GetProductName(), L"PRODUCT and BRAND");
}

TEST_F(LanguageManagerTest, TextFileLinesMergeOverTheBuiltInTable) {
    // Covers the odd line forms: a repeated key, where the last line wins, a line without "=", a
    // line with nothing before "=", and a value that contains "=" itself.
    WriteIni("English/text.ini", L"LANSTR",
             {L"STR_INSTALL=first", L"STR_INSTALL=second", L"STR_HIDE", L"=under the empty key",
              L"STR_NEW=a=b"});
    LanguageManager lm = Init();
    EXPECT_EQ(lm.GetText(L"STR_INSTALL"), L"second");
    // A key present without a value counts as an empty text and hides the built-in "Hide". Only
    // keys absent from the file, such as STR_BROWSE, keep their built-in text.
    EXPECT_EQ(lm.GetText(L"STR_HIDE"), L"");
    EXPECT_EQ(lm.GetText(L""), L"under the empty key");
    EXPECT_EQ(lm.GetText(L"STR_NEW"), L"a=b");
    EXPECT_EQ(lm.GetText(L"STR_BROWSE"), L"Browse");
}

TEST_F(LanguageManagerTest, ProductValues) {
    struct Case {
        std::vector<std::wstring> lines;
        bool admin;
        const wchar_t* subDir;
        const wchar_t* exePath;
        const wchar_t* brand;
    };
    // Only the exact value "0" turns administrator mode off; "1", "00" and an empty value leave it
    // on. Each directory name that is present adds itself and a slash, and the exe name follows,
    // so "One" without an exe name gives "One/" for both paths. An empty brand counts as a missing
    // one.
    const Case cases[] = {
        {{L"STR_RUN_AS_ADMIN=0", L"STR_DIR1_NAME=Brenvik",
          L"STR_DIR2_NAME=Brenvik Astrel for Android", L"STR_EXE_NAME=AstrelForAndroid.exe",
          L"STR_BRAND_NAME=Brenvik"},
         false,
         L"Brenvik/Brenvik Astrel for Android/",
         L"Brenvik/Brenvik Astrel for Android/AstrelForAndroid.exe",
         L"Brenvik"},
        {{L"STR_RUN_AS_ADMIN=1", L"STR_DIR2_NAME=Two", L"STR_EXE_NAME=p.exe"},
         true,
         L"Two/",
         L"Two/p.exe",
         L"Norvane"},
        {{L"STR_RUN_AS_ADMIN=00", L"STR_DIR1_NAME=One", L"STR_BRAND_NAME="},
         true,
         L"One/",
         L"One/",
         L"Norvane"},
        {{L"STR_RUN_AS_ADMIN="}, true, L"", L"", L"Norvane"},
    };
    for (const Case& c : cases) {
        // Overwrites the file of the previous case, so no value carries over.
        WriteProduct(c.lines);
        LanguageManager lm = Init();
        // The first line labels a failure, so each case needs at least one line.
        EXPECT_EQ(lm.IsRunAsAdmin(), c.admin) << c.lines[0];
        EXPECT_EQ(lm.GetInstallSubDir(), c.subDir) << c.lines[0];
        EXPECT_EQ(lm.GetExeRelativePath(), c.exePath) << c.lines[0];
        EXPECT_EQ(lm.GetBrandName(), c.brand) << c.lines[0];
    }
}

TEST_F(LanguageManagerTest, UrlsAndTheCustomParameter) {
    WriteProduct({L"STR_PID=1101"});
    WriteIni("English/UrlInfo.ini", L"URL",
             {L"STR_DOWN_URL=https://dl.example/x86.exe",
              L"STR_LICENCE_URL=https://p.example/producturl?key=license_agreement&pid=1101&lang="
              L"english",
              L"STR_INSTALL_URL=https://p.example/installed"});
    LanguageManager lm = Init();
    // On a 64-bit system only the 64-bit key counts, absent or not.
    EXPECT_EQ(lm.GetDownloadUrl(), Is64BitOS() ? L"" : L"https://dl.example/x86.exe");
    EXPECT_EQ(lm.GetLicenceUrl(),
              L"https://p.example/producturl?key=license_agreement&pid=1101&lang=english");
    // The domain is applied when a URL is asked for, so setting it after Init changes the next
    // result without reloading.
    lm.domain = L"com_english";
    EXPECT_EQ(lm.GetLicenceUrl(),
              L"https://p.example/producturl?key=license_agreement&pid=1101&lang=english"
              L"&custom=com_english");
    EXPECT_EQ(lm.GetInstalledUrl(), L"https://p.example/installed");  // no "key="
    // No such key is in the file, and a missing URL stays empty even though a domain is set.
    EXPECT_EQ(lm.GetDownloadUrlEx(), L"");
    EXPECT_EQ(lm.GetDownloadUrl().find(L"custom"), std::wstring::npos);
    // Built from a fixed prefix, the product's pid and the folder name with its capital letter.
    // Nothing follows the language, although the domain is set.
    EXPECT_EQ(lm.GetCarouselUrl(),
              std::wstring(norvane::settings::kCarouselUrlPrefix) + L"pid=1101&lang=English");
    EXPECT_EQ(lm.GetReadFileTimeout(), 1500);
    EXPECT_EQ(lm.GetDownloadRatio(), 90);

    // Leaves a file with just the section header, which drops STR_PID. The carousel URL below then
    // carries an empty "pid=".
    WriteProduct({});
    WriteIni("English/UrlInfo.ini", L"URL",
             {L"STR_DOWN_URL_X64=https://dl.example/x64.exe",
              L"STR_DOWN_URLEX=http://alt.example/get?key=x"});
    LanguageManager other = Init();
    // The mirror of the earlier check: with only the 64-bit key present, a 32-bit system gets
    // nothing.
    EXPECT_EQ(other.GetDownloadUrl(), Is64BitOS() ? L"https://dl.example/x64.exe" : L"");
    EXPECT_EQ(other.GetCarouselUrl(),
              std::wstring(norvane::settings::kCarouselUrlPrefix) + L"pid=&lang=English");
    other.domain = L"d";
    EXPECT_EQ(other.GetDownloadUrlEx(), L"http://alt.example/get?key=x&custom=d");
}

// The parameter is added only if the domain is not empty and the URL contains "key=" in lower
// case. The position does not matter: "key=" in the path is enough, and "&custom=" is appended
// even without a "?".
TEST(LanguageHelpers, AppendCustomParam) {
    struct Case {
        const wchar_t* url;
        const wchar_t* domain;
        const wchar_t* result;
    };
    for (const Case& c : {Case{L"", L"dom", L""}, Case{L"", L"", L""},
                          Case{L"https://h/p?key=a", L"", L"https://h/p?key=a"},
                          Case{L"https://h/p?id=a", L"dom", L"https://h/p?id=a"},
                          Case{L"https://h/p?KEY=a", L"dom", L"https://h/p?KEY=a"},
                          Case{L"https://h/key=/p", L"dom", L"https://h/key=/p&custom=dom"}}) {
        EXPECT_EQ(AppendCustomParam(c.url, c.domain), c.result) << c.url;
    }
}

TEST(LanguageHelpers, SplitAtFirstAndReplaceAll) {
    // Start with content, so the checks show that both outputs are overwritten.
    std::wstring left = L"x", right = L"y";
    EXPECT_TRUE(SplitAtFirst(L"k=v=w", L"=", left, right));
    EXPECT_EQ(left, L"k");
    EXPECT_EQ(right, L"v=w");
    EXPECT_TRUE(SplitAtFirst(L"=v", L"=", left, right));
    EXPECT_EQ(left, L"");
    EXPECT_EQ(right, L"v");
    // Without a separator the whole text goes to the left and the right side is cleared; it still
    // held "v" from the call before.
    EXPECT_FALSE(SplitAtFirst(L"novalue", L"=", left, right));
    EXPECT_EQ(left, L"novalue");
    EXPECT_EQ(right, L"");

    struct Case {
        const wchar_t* text;
        const wchar_t* from;
        const wchar_t* to;
        const wchar_t* result;
    };
    // The search goes on behind the inserted text, so replacing "a" by "aa" ends and gives "aa
    // aa". Matches are taken from the left without overlap: "aaa" with "aa" to "b" gives "b" plus
    // the remaining "a".
    for (const Case& c : {Case{L"a a", L"a", L"aa", L"aa aa"}, Case{L"aaa", L"aa", L"b", L"ba"},
                          Case{L"xPRODUCTyPRODUCT", L"PRODUCT", L"", L"xy"},
                          Case{L"BRANDBRAND", L"BRAND", L"BRAND!", L"BRAND!BRAND!"},
                          Case{L"none", L"zz", L"q", L"none"}}) {
        std::wstring text = c.text;
        ReplaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.result) << c.text;
    }
}

TEST(ShippedConfiguration, EmbeddedZipUnpacksAndServesEveryLanguage) {
    // Has to name the folder with the built norvane-setup program; without it the test fails
    // rather than being skipped.
    const char* binDir = std::getenv("NORVANE_BIN_DIR");
    ASSERT_NE(binDir, nullptr);
    const std::wstring setup = fs::path(binDir).wstring() + L"/norvane-setup";
    auto zip = resource::Load(setup, "RCDATA", 105);
    ASSERT_TRUE(zip) << "no configuration zip in " << binDir << "/norvane-setup";

    // The archive order the extraction relies on: each folder before its files.
    auto archive = uizip::ZipArchive::OpenMemory(*zip);
    ASSERT_TRUE(archive);
    // The order is alphabetical without regard to case, which puts text.ini before UrlInfo.ini and
    // language.ini between Korean and Portuguese. That is why the last two languages are listed
    // apart from the loop.
    std::vector<std::string> expectedOrder;
    for (const char* f : {"Chinese", "ChineseTW", "Dutch", "English", "French", "German", "Italian",
                          "Japanese", "Korean"}) {
        for (const char* suffix : {"/", "/text.ini", "/UrlInfo.ini"})
            expectedOrder.push_back(std::string(f) + suffix);
    }
    for (const char* n :
         {"language.ini", "Portuguese/", "Portuguese/text.ini", "Portuguese/UrlInfo.ini",
          "productInfo.ini", "Spanish/", "Spanish/text.ini", "Spanish/UrlInfo.ini"}) {
        expectedOrder.push_back(n);
    }
    std::vector<std::string> order;
    for (const auto& e : archive->Entries()) {
        order.push_back(e.name);
        // Size zero must mean a folder and nothing else, so an empty file in the archive fails as
        // well.
        EXPECT_EQ(e.isFolder, e.size == 0) << e.name;
    }
    EXPECT_EQ(order, expectedOrder);

    std::string tmpl = (fs::temp_directory_path() / "norvane-shipped-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    // Only the parent folder exists at this point, so the extraction has to create "language"
    // itself.
    const std::wstring base = (dir / "language").wstring() + L"/";
    ASSERT_TRUE(ExtractZipToFolder(zip->data(), zip->size(), base));

    // Encodings and line ends as shipped.
    auto head = [](const fs::path& p) {
        // Binary mode keeps CR LF as stored. The whole file is returned, and one that cannot be
        // opened gives an empty string, on which the checks below fail.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(head(dir / "language" / "language.ini").rfind("[Language]\r\n1033=English\r\n", 0),
              0u);
    for (const char* f : {"productInfo.ini", "Korean/text.ini", "Korean/UrlInfo.ini"}) {
        std::string bytes = head(dir / "language" / f);
        EXPECT_EQ(bytes.rfind("\xFF\xFE[\0", 0), 0u) << f;
        // The length is passed explicitly because the text contains zero bytes, and a plain
        // literal would end at the first one.
        EXPECT_NE(bytes.find(std::string("\r\0\n\0", 4)), std::string::npos) << f;
    }

    // Each key must also exist in DefaultLanguageTexts, since the lookup with at() below throws
    // for an unknown one.
    const std::vector<std::wstring> textKeys = {L"STR_INSTALL",
                                                L"STR_BROWSE",
                                                L"STR_LISENCE",
                                                L"STR_CUSTOMIZE_INSTALL",
                                                L"STR_INSTALL_PATH",
                                                L"STR_SELECT_FOLDER",
                                                L"STR_STORAGE",
                                                L"STR_PATH_INVALID",
                                                L"STR_INSTALLING",
                                                L"STR_HIDE",
                                                L"STR_MESSAGEBOX_TITLE",
                                                L"STR_NETWORK_ERROR",
                                                L"STR_OPERATE_TIP",
                                                L"STR_SOFT_RUN",
                                                L"STR_CLOSE_TIP1",
                                                L"STR_CLOSE_TIP2",
                                                L"STR_START",
                                                L"STR_MB"};
    struct Language {
        const char* locale;
        const wchar_t* folder;
        // The spelling used in the "lang=" part of the shipped licence and installed URLs, whereas
        // the carousel URL uses the folder name unchanged.
        const wchar_t* lower;
    };
    // One row for each language folder in the archive. A new language needs a row here and its
    // three entries in expectedOrder.
    const Language languages[] = {
        {"en_US", L"English", L"english"},     {"zh_CN", L"Chinese", L"chinese"},
        {"zh_TW", L"ChineseTW", L"chinesetw"}, {"nl_NL", L"Dutch", L"dutch"},
        {"fr_FR", L"French", L"french"},       {"de_DE", L"German", L"german"},
        {"it_IT", L"Italian", L"italian"},     {"ja_JP", L"Japanese", L"japanese"},
        {"ko_KR", L"Korean", L"korean"},       {"pt_PT", L"Portuguese", L"portuguese"},
        {"es_ES", L"Spanish", L"spanish"},
    };
    for (const Language& l : languages) {
        SCOPED_TRACE(l.locale);
        ScopedLanguage lang(l.locale);
        LanguageManager lm;
        lm.Init(base);
        // Has to follow Init, which clears the domain.
        lm.domain = L"com_test";
        EXPECT_EQ(lm.GetLanguageFolder(), l.folder);
        EXPECT_FALSE(lm.rightToLeft);
        for (const auto& key : textKeys) {
            const std::wstring text = lm.GetText(key);
            EXPECT_FALSE(text.empty()) << key;
            for (const wchar_t* word : {L"PRODUCT", L"COLOR", L"BRAND"})
                EXPECT_EQ(text.find(word), std::wstring::npos) << key << " keeps " << word;
            // A translation differs from the built-in English text (the unit "MB" aside).
            if (std::wstring(l.folder) != L"English" && key != L"STR_MB" && key != L"STR_LISENCE") {
                EXPECT_NE(text, DefaultLanguageTexts.at(key)) << key;
            }
        }
        EXPECT_NE(lm.GetText(L"STR_MESSAGEBOX_TITLE").find(L"Astrel for Android"),
                  std::wstring::npos);
        EXPECT_NE(lm.GetText(L"STR_SOFT_RUN").find(L"Astrel for Android"), std::wstring::npos);
        const std::wstring agreement = lm.GetText(L"STR_LISENCE");
        EXPECT_NE(agreement.find(L"{c #52d104}"), std::wstring::npos) << agreement;
        EXPECT_NE(agreement.find(L"Brenvik"), std::wstring::npos) << agreement;
        EXPECT_EQ(lm.GetText(L"STR_MB"), L"MB");
        // The storage text's one trailing blank is trimmed by the profile reader; the
        // message format puts the blank before the number.
        EXPECT_NE(lm.GetText(L"STR_STORAGE").back(), L' ');

        // The hosts are the build's; scheme, paths and queries are fixed.
        auto endsWith = [](const std::wstring& s, const std::wstring& tail) {
            return s.rfind(L"https://", 0) == 0 && s.size() > tail.size() + 8 &&
                   s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
                   s.find(L'/', 8) == s.size() - tail.size();
        };
        const std::wstring download = lm.GetUrlValue(L"STR_DOWN_URL");
        EXPECT_TRUE(endsWith(download, L"/astrelforandroid/brenvik-astrel-android.exe"))
            << download;
        // Both keys hold the same address, so GetDownloadUrl gives one result on 32-bit and 64-bit
        // systems.
        EXPECT_EQ(lm.GetUrlValue(L"STR_DOWN_URL_X64"), download);
        EXPECT_EQ(lm.GetDownloadUrl(), download);
        EXPECT_EQ(lm.GetDownloadUrlEx(), L"");
        const std::wstring licence = lm.GetLicenceUrl();
        EXPECT_TRUE(endsWith(licence, L"/producturl?key=license_agreement&pid=1101&lang=" +
                                          std::wstring(l.lower) + L"&custom=com_test"))
            << licence;
        const std::wstring installed = lm.GetInstalledUrl();
        EXPECT_TRUE(endsWith(installed, L"/producturl?key=installed&pid=1101&lang=" +
                                            std::wstring(l.lower) + L"&custom=com_test"))
            << installed;
        // Both pages must be on the same host.
        EXPECT_EQ(licence.substr(0, licence.find(L"/producturl")),
                  installed.substr(0, installed.find(L"/producturl")));
        EXPECT_EQ(lm.GetCarouselUrl(), std::wstring(norvane::settings::kCarouselUrlPrefix) +
                                           L"pid=1101&lang=" + l.folder);

        EXPECT_EQ(lm.GetGATitle(), L"Astrel for Android");
        EXPECT_EQ(lm.GetProductName(), L"Astrel for Android");
        EXPECT_EQ(lm.GetBrandName(), L"Brenvik");
        EXPECT_EQ(lm.GetLicenceColor(), L"#52d104");
        EXPECT_EQ(lm.GetExeName(), L"AstrelForAndroid.exe");
        EXPECT_EQ(lm.GetExeRelativePath(),
                  L"Brenvik/Brenvik Astrel for Android/AstrelForAndroid.exe");
        EXPECT_TRUE(lm.IsRunAsAdmin());
    }
    // English as shipped: the built-in table with the brand named directly.
    ScopedLanguage en("en_US");
    LanguageManager lm;
    lm.Init(base);
    for (const auto& [key, text] : DefaultLanguageTexts) {
        // The licence text is left out because it also carries brand and colour, checked in the
        // loop above. The storage text is compared separately below.
        if (key != L"STR_LISENCE" && key != L"STR_STORAGE") {
            // ReplaceAll edits in place, so it works on a copy and leaves the shared table
            // unchanged.
            std::wstring expected = text;
            ReplaceAll(expected, L"PRODUCT", L"Astrel for Android");
            EXPECT_EQ(lm.GetText(key), expected) << key;
        }
    }
    EXPECT_EQ(lm.GetText(L"STR_STORAGE"), L"Insuficient storage. Storage required:");
    fs::remove_all(dir);
}
