/*
 * Picks the interface language and fills three key/value tables (product, URLs, texts) from INI
 * files below one base folder. Init must run before the getters, since they return what it stored;
 * it settles the language folder first because the URL and text files are read from that folder.
 * ReadIniSection merges lines into a table, so texts from the file override the built-in English
 * ones, and product values then replace the placeholders. The page URL getters add the domain,
 * which the caller sets after Init.
 */
#include "common/LanguageManager.h"

#include <vector>

#include "common/Log.h"
#include "common/SystemUtils.h"
#include "norvane/BuildSettings.h"
#include "platform/os/Profile.h"

// PRODUCT, COLOR and BRAND are placeholders that LoadLanguageText fills in; the {c ...} and {/c}
// marks stay in the text. The no-break space in "Start Now" keeps the two words on one line.
const LanguageTable DefaultLanguageTexts = {
    {L"STR_INSTALL", L"Install"},
    {L"STR_BROWSE", L"Browse"},
    {L"STR_LISENCE", L"I've read and agreed to {c COLOR}BRAND License Agreement{/c}"},
    {L"STR_CUSTOMIZE_INSTALL", L"Customize Installation"},
    {L"STR_INSTALL_PATH", L"Installation Path"},
    {L"STR_SELECT_FOLDER", L"Select a location to install the program"},
    {L"STR_STORAGE", L"Insuficient storage. Storage required:"},
    {L"STR_PATH_INVALID", L"The installation path is invalid."},
    {L"STR_INSTALLING", L"Installing..."},
    {L"STR_HIDE", L"Hide"},
    {L"STR_MESSAGEBOX_TITLE", L"PRODUCT Setup"},
    {L"STR_NETWORK_ERROR", L"Network error. Please check your network settings."},
    {L"STR_OPERATE_TIP",
     L"Click Abort to cancel installation, Retry to try again, or Ignore to download via "
     L"browser."},
    {L"STR_SOFT_RUN",
     L"PRODUCT is running. Continuing installation will forcely quit the program. Are you sure "
     L"to install?"},
    {L"STR_CLOSE_TIP1", L"Are you sure you want to quit?"},
    {L"STR_CLOSE_TIP2", L"Installation is in progress. Are you sure you want to quit?"},
    {L"STR_START", L"Start\u00a0Now"},
    {L"STR_MB", L"MB"},
};

namespace {

constexpr std::size_t kSectionBufferChars = 4096;
constexpr std::size_t kStringBufferChars = 256;

// Uses find, not operator[], so a lookup adds no entry. An absent key and an empty value look the
// same to the caller.
std::wstring Lookup(const LanguageTable& table, const std::wstring& key) {
    auto it = table.find(key);
    return it == table.end() ? std::wstring() : it->second;
}

}  // namespace

LanguageManager::LanguageManager() = default;
LanguageManager::~LanguageManager() = default;

void LanguageManager::Init(const std::wstring& base) {
    // A domain left from an earlier Init is dropped, so page URLs carry no "&custom=" until the
    // caller writes it again.
    domain.clear();
    // InitCurrentLanguage only ever sets this to true, so a second Init needs the reset.
    rightToLeft = false;
    baseFolder = base;
    InitCurrentLanguage();
    LoadProductInfo();
    LoadUrlInfo();
    // Last: the texts' placeholders take the product values.
    LoadLanguageText();
}

void LanguageManager::InitCurrentLanguage() {
    languageFolder = L"English";
    const std::wstring id = GetUILanguageId();
    LogPrintfW(L"LanguageManager::InitCurrentLanguage", L"" __FILE__, __LINE__, 1,
               L"Language Code:%ls", id.c_str());
    // When language.ini has no entry for this id, the English folder set above stays.
    std::wstring folder = ReadIniString(baseFolder + L"language.ini", L"Language", id);
    if (!folder.empty())
        languageFolder = folder;
    if (languageFolder == L"Arabic")
        rightToLeft = true;
}

void LanguageManager::LoadProductInfo() {
    ReadIniSection(baseFolder + L"productInfo.ini", L"PRODUCT", productTable);
}

void LanguageManager::LoadUrlInfo() {
    ReadIniSection(baseFolder + languageFolder + L"/UrlInfo.ini", L"URL", urlTable);
}

void LanguageManager::LoadLanguageText() {
    // Starts again from the full default set, so a key missing from text.ini keeps its English
    // text. A key present with an empty value does blank the default.
    textTable = DefaultLanguageTexts;
    ReadIniSection(baseFolder + languageFolder + L"/text.ini", L"LANSTR", textTable);
    const std::wstring product = GetProductName();
    const std::wstring color = GetLicenceColor();
    const std::wstring brand = GetBrandName();
    // The passes run in this order over one string, so a product name containing "BRAND" would
    // itself be changed by the last pass. With the product name "Demo", "PRODUCT Setup" becomes
    // "Demo Setup".
    for (auto& [key, value] : textTable) {
        ReplaceAll(value, L"PRODUCT", product);
        ReplaceAll(value, L"COLOR", color);
        ReplaceAll(value, L"BRAND", brand);
    }
}

std::wstring LanguageManager::GetText(const std::wstring& key) const {
    return Lookup(textTable, key);
}

std::wstring LanguageManager::GetUrlValue(const std::wstring& key) const {
    return Lookup(urlTable, key);
}

std::wstring LanguageManager::GetProductValue(const std::wstring& key) const {
    return Lookup(productTable, key);
}

std::wstring LanguageManager::GetProductName() const {
    return Lookup(productTable, L"STR_PRODUCT_NAME");
}

std::wstring LanguageManager::GetLicenceColor() const {
    return Lookup(productTable, L"STR_LISENCE_COLOR");
}

std::wstring LanguageManager::GetBrandName() const {
    std::wstring brand = Lookup(productTable, L"STR_BRAND_NAME");
    return brand.empty() ? L"Norvane" : brand;
}

std::wstring LanguageManager::GetExeName() const {
    return Lookup(productTable, L"STR_EXE_NAME");
}

std::wstring LanguageManager::GetGATitle() const {
    return Lookup(productTable, L"STR_GA_TTTLE");
}

// The parts "A" and "B" give "A/B/", and "B" alone gives "B/". The trailing "/" lets
// GetExeRelativePath append the file name directly; with both parts empty the result is the bare
// file name.
std::wstring LanguageManager::GetInstallSubDir() const {
    std::wstring dir;
    for (const wchar_t* key : {L"STR_DIR1_NAME", L"STR_DIR2_NAME"}) {
        std::wstring part = Lookup(productTable, key);
        if (!part.empty())
            dir += part + L"/";
    }
    return dir;
}

std::wstring LanguageManager::GetExeRelativePath() const {
    return GetInstallSubDir() + GetExeName();
}

// A missing value is not "0" either, so the default is to run as administrator.
bool LanguageManager::IsRunAsAdmin() const {
    return Lookup(productTable, L"STR_RUN_AS_ADMIN") != L"0";
}

std::wstring LanguageManager::GetDownloadUrl() const {
    return Lookup(urlTable, Is64BitOS() ? L"STR_DOWN_URL_X64" : L"STR_DOWN_URL");
}

std::wstring LanguageManager::GetDownloadUrlEx() const {
    std::wstring url = Lookup(urlTable, L"STR_DOWN_URLEX");
    return url.empty() ? url : AppendCustomParam(url, domain);
}

std::wstring LanguageManager::GetLicenceUrl() const {
    return AppendCustomParam(Lookup(urlTable, L"STR_LICENCE_URL"), domain);
}

std::wstring LanguageManager::GetInstalledUrl() const {
    return AppendCustomParam(Lookup(urlTable, L"STR_INSTALL_URL"), domain);
}

std::wstring LanguageManager::GetCarouselUrl() const {
    return std::wstring(norvane::settings::kCarouselUrlPrefix) + L"pid=" +
           Lookup(productTable, L"STR_PID") + L"&lang=" + languageFolder;
}

std::wstring LanguageManager::GetLanguageFolder() const {
    return languageFolder;
}

std::wstring LanguageManager::GetDomain() const {
    return domain;
}

// With the domain "d", "page?key=1" becomes "page?key=1&custom=d", while "page?id=1" comes back as
// it is.
std::wstring AppendCustomParam(const std::wstring& url, const std::wstring& domain) {
    if (url.empty())
        return {};
    if (domain.empty() || url.find(L"key=") == std::wstring::npos)
        return url;
    return url + L"&custom=" + domain;
}

// The table is not cleared first: entries whose keys are not in the section survive, which
// LoadLanguageText relies on for its defaults.
void ReadIniSection(const std::wstring& file, const std::wstring& section, LanguageTable& table) {
    // Zero-filled, so if the reader writes nothing the loop below ends at once.
    std::vector<wchar_t> buffer(kSectionBufferChars, L'\0');
    profile::GetSection(file, section, buffer);
    // NUL-terminated lines until an empty one; the reader always leaves two NULs at the end.
    for (const wchar_t* line = buffer.data(); *line != L'\0';) {
        std::wstring text = line;
        // The extra 1 steps over the NUL. For "a=1", NUL, "b", NUL, NUL the pointer moves 4 to
        // "b", then 2 to the closing NUL.
        line += text.size() + 1;
        std::wstring key;
        std::wstring value;
        // The result is ignored on purpose of the format: a line without "=" is stored as a key
        // with an empty value.
        SplitAtFirst(text, L"=", key, value);
        table[key] = value;
    }
}

std::wstring ReadIniString(const std::wstring& file, const std::wstring& section,
                           const std::wstring& key) {
    wchar_t buffer[kStringBufferChars] = {};
    std::size_t n = profile::GetString(file, section, key, L"", buffer);
    return std::wstring(buffer, n);
}

bool SplitAtFirst(const std::wstring& text, const std::wstring& delimiter, std::wstring& left,
                  std::wstring& right) {
    auto pos = text.find(delimiter);
    if (pos == std::wstring::npos) {
        left = text;
        right.clear();
        return false;
    }
    // `text` is read again on the next line, so `left` must not be the same string as `text`.
    // "a=b=c" gives "a" and "b=c".
    left = text.substr(0, pos);
    right = text.substr(pos + 1);
    return true;
}

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    // An empty `from` matches at every position, so the loop would not end.
    if (from.empty())
        return;
    for (auto pos = text.find(from); pos != std::wstring::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}
