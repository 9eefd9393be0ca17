// The profile (ini) file readers in place of GetPrivateProfileSectionW and
// GetPrivateProfileStringW.
//
// A file that begins with the UTF-16LE byte-order mark (FF FE) is read as UTF-16LE, any
// other in the ANSI code page (codepage::Page::kAnsi). Lines end with CR LF, LF or CR;
// blank lines and comment lines (first non-blank character ";") are skipped. Section and
// key names match without regard to case, and blanks (spaces, tabs) around section names,
// keys and values are trimmed. When a section or key occurs more than once, the first
// section and the first key of that name count.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace profile {

// Fills `buffer` with the lines of `section`: each line ("key=value", or the line as it
// stands when it has no "=") followed by a NUL, the list ended by one more NUL. Returns
// the number of characters written without the final NUL. When the lines do not fit they
// are cut: the buffer ends with two NULs and the result is the buffer's size minus two.
// A missing file or section gives no lines (result 0, buffer starting with two NULs).
std::size_t GetSection(const std::wstring& file, const std::wstring& section,
                       std::span<wchar_t> buffer);

// Copies the value of `key` in `section` (or `defaultValue` when there is none) into
// `buffer`, NUL-terminated and cut to the buffer's size minus one characters. Returns the
// number of characters copied without the NUL.
std::size_t GetString(const std::wstring& file, const std::wstring& section,
                      const std::wstring& key, const std::wstring& defaultValue,
                      std::span<wchar_t> buffer);

}  // namespace profile
