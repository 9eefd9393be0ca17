// The text, URL and product tables read from the unpacked configuration, and the choice
// of language.
#pragma once

#include <map>
#include <string>

using LanguageTable = std::map<std::wstring, std::wstring>;

// The built-in English texts behind every language's text file.
extern const LanguageTable DefaultLanguageTexts;

class LanguageManager {
public:
    LanguageManager();
    ~LanguageManager();

    // Reads everything from `base` (a folder path ending with "/").
    void Init(const std::wstring& base);

    // Lookups; an absent key gives the empty string.
    std::wstring GetText(const std::wstring& key) const;
    std::wstring GetUrlValue(const std::wstring& key) const;
    std::wstring GetProductValue(const std::wstring& key) const;

    std::wstring GetProductName() const;
    std::wstring GetLicenceColor() const;
    // The brand; "Norvane" when the product file gives none.
    std::wstring GetBrandName() const;
    std::wstring GetExeName() const;
    std::wstring GetGATitle() const;
    // "DIR1/DIR2/", each part only when it is not empty.
    std::wstring GetInstallSubDir() const;
    std::wstring GetExeRelativePath() const;
    // False exactly when the product's run-as-administrator value is "0".
    bool IsRunAsAdmin() const;

    std::wstring GetDownloadUrl() const;
    std::wstring GetDownloadUrlEx() const;
    std::wstring GetLicenceUrl() const;
    std::wstring GetInstalledUrl() const;
    std::wstring GetCarouselUrl() const;

    std::wstring GetLanguageFolder() const;
    std::wstring GetDomain() const;

    // The window's interval for polling the installer's progress file, in milliseconds.
    int GetReadFileTimeout() const { return 1500; }
    // The percentage of the progress bar that the download fills.
    int GetDownloadRatio() const { return 90; }

private:
    void InitCurrentLanguage();
    void LoadProductInfo();
    void LoadUrlInfo();
    void LoadLanguageText();

    LanguageTable textTable;
    LanguageTable urlTable;
    LanguageTable productTable;
    std::wstring baseFolder;
    std::wstring languageFolder;

public:
    // Written by the window right after Init; appended to the page URLs.
    std::wstring domain;
    // The chosen language is written right to left (its folder is "Arabic").
    bool rightToLeft = false;
};

// url, then "&custom=" and the domain, when url holds "key=" and domain is not empty;
// url unchanged otherwise (empty for an empty url).
std::wstring AppendCustomParam(const std::wstring& url, const std::wstring& domain);

// Every line of the section into `table`, "key=value" split at the first "="; a later
// line overwrites an earlier value. The section is read through a 4,096-character buffer.
void ReadIniSection(const std::wstring& file, const std::wstring& section, LanguageTable& table);

// One value of at most 255 characters; empty when there is none.
std::wstring ReadIniString(const std::wstring& file, const std::wstring& section,
                           const std::wstring& key);

// Splits at the first occurrence of the one-character delimiter: true with the two sides;
// false with left = text and right empty when it does not occur.
bool SplitAtFirst(const std::wstring& text, const std::wstring& delimiter, std::wstring& left,
                  std::wstring& right);

// Replaces every occurrence of `from`, left to right; an inserted text is not searched again.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to);
