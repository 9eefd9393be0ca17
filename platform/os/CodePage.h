// Code-page conversions in place of MultiByteToWideChar / WideCharToMultiByte.
// The "ANSI" and "OEM" code pages are the locale's code set unless the settings
// NORVANE_ANSI_CODEPAGE / NORVANE_OEM_CODEPAGE name another (e.g. CP1252, CP850, 936).
#pragma once

#include <string>
#include <string_view>

namespace codepage {

enum class Page { kAnsi, kOem };

// The iconv name of the code page in force.
[[nodiscard]] std::string Name(Page page);

// Wide to narrow; a character the code page lacks becomes its transliteration
// (the best fit) or "?" (the default character).
[[nodiscard]] std::string FromWide(Page page, std::wstring_view text);

// Narrow to wide; a byte sequence the code page does not define becomes U+FFFD.
[[nodiscard]] std::wstring ToWide(Page page, std::string_view text);

}  // namespace codepage
