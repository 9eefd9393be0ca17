// Code-page conversions in place of MultiByteToWideChar / WideCharToMultiByte.
// The "ANSI" and "OEM" code pages are the locale's code set unless the settings
// NORVANE_ANSI_CODEPAGE / NORVANE_OEM_CODEPAGE name another (e.g. CP1252, CP850, 936).
#pragma once

#include <locale.h>

#include <string>
#include <string_view>
#include <vector>

namespace codepage {

enum class Page { kAnsi, kOem };

// The user's default character-type locale (LC_ALL, LC_CTYPE, LANG as they stand now), or
// (locale_t)0 when it cannot be made. Shared by every thread and never freed: glibc's own
// locking of newlocale/freelocale is invisible to the thread checker, and a log line should
// not build a locale anyway.
[[nodiscard]] locale_t UserCtypeLocale();

// The iconv name of the code page in force. A setting that names a code page iconv cannot
// convert gives the locale's code set instead (see TakeNotices).
[[nodiscard]] std::string Name(Page page);

// Sentences on settings that were not used, each given out once per process; empty when
// there is nothing new to say. The kit cannot log, so the log asks.
[[nodiscard]] std::vector<std::string> TakeNotices();

// Wide to narrow; a character the code page lacks becomes its transliteration
// (the best fit) or "?" (the default character).
[[nodiscard]] std::string FromWide(Page page, std::wstring_view text);

// Narrow to wide; a byte sequence the code page does not define becomes U+FFFD.
[[nodiscard]] std::wstring ToWide(Page page, std::string_view text);

}  // namespace codepage
