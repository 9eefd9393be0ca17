// The one family of text conversions between wide text, the ANSI and OEM code pages,
// the user-default C locale and UTF-8. None keeps state or reports an error.
#pragma once

#include <string>

std::wstring MbcsToWide(const std::string& text);
std::string WideToMbcs(const std::wstring& text);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
std::string AnsiToUtf8(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
std::string WideToOem(const std::wstring& text);
