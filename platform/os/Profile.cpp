/*
 * Reads INI-style files into caller-supplied buffers. GetSection and GetString both go through
 * SectionLines, which loads and decodes the whole file anew on each call, so edits to the file
 * show up at the next call and nothing is cached. A missing file looks the same as a missing
 * section. Results that do not fit are cut short but still terminated, and the return value counts
 * characters without the final terminator.
 */
#include "platform/os/Profile.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/os/CodePage.h"
#include "platform/os/Utf8.h"

namespace profile {
namespace {

struct Line {
    std::wstring key;    // trimmed; the whole line when it has no "="
    std::wstring value;  // trimmed
    bool hasEquals = false;
};

std::optional<std::string> ReadBytes(const std::wstring& file) {
    std::ifstream in(pathconv::ToNative(file), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE after the byte-order mark; a surrogate pair becomes one wide character, a lone
// surrogate U+FFFD, and an odd last byte is dropped.
std::wstring DecodeUtf16Le(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) {
        // The low byte comes first: 3D D8 gives 0xD83D.
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        // The second test makes sure a whole further unit exists before it is read.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. This relies on wchar_t
                // being 32 bits wide.
                out.push_back(
                    static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                i += 2;
                continue;
            }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? L'\uFFFD' : static_cast<wchar_t>(u));
    }
    return out;
}

std::optional<std::wstring> ReadText(const std::wstring& file) {
    auto bytes = ReadBytes(file);
    if (!bytes)
        return std::nullopt;
    // Without the FF FE mark the bytes are taken to be in the ANSI code page.
    if (bytes->size() >= 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
        static_cast<unsigned char>((*bytes)[1]) == 0xFE) {
        return DecodeUtf16Le(std::string_view(*bytes).substr(2));
    }
    return codepage::ToWide(codepage::Page::kAnsi, *bytes);
}

// Returns a view into the argument's text, which must outlive it.
std::wstring_view Trim(std::wstring_view s) {
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

wchar_t Fold(wchar_t c) {
    // ASCII letters are folded by hand so that no locale can change how they compare; towlower
    // handles the rest.
    if (c >= L'A' && c <= L'Z')
        return static_cast<wchar_t>(c - L'A' + L'a');
    return c < 0x80 ? c : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return Fold(x) == Fold(y); });
}

// The lines of the first section named `section`; empty when the file or section is missing.
std::vector<Line> SectionLines(const std::wstring& file, const std::wstring& section) {
    std::vector<Line> lines;
    auto text = ReadText(file);
    if (!text)
        return lines;
    const std::wstring_view wanted = Trim(section);
    bool inside = false;
    bool seen = false;
    std::wstring_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find_first_of(L"\r\n");
        std::wstring_view raw = rest.substr(0, end);
        // Cutting at either character turns CR LF into a line plus an empty one, which is skipped
        // below.
        rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end + 1);
        std::wstring_view line = Trim(raw);
        if (line.empty() || line.front() == L';')
            continue;
        if (line.front() == L'[') {
            if (inside)
                break;
            // In "[Net]" the bracket is at 4, so 3 characters are taken. Without a closing bracket
            // the length is huge and substr stops at the end of the line.
            std::wstring_view name = line.substr(1, line.find(L']') - 1);
            inside = !seen && SameName(Trim(name), wanted);
            seen = seen || inside;
            continue;
        }
        if (!inside)
            continue;
        Line l;
        std::size_t eq = line.find(L'=');
        if (eq == std::wstring_view::npos) {
            l.key = line;
        } else {
            l.key = Trim(line.substr(0, eq));
            l.value = Trim(line.substr(eq + 1));
            l.hasEquals = true;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

}  // namespace

std::size_t GetSection(const std::wstring& file, const std::wstring& section,
                       std::span<wchar_t> buffer) {
    // An empty list already takes two nulls, so a smaller buffer can hold no valid result.
    if (buffer.size() < 2) {
        if (!buffer.empty())
            buffer[0] = L'\0';
        return 0;
    }
    std::wstring all;
    for (const Line& l : SectionLines(file, section)) {
        all += l.key;
        if (l.hasEquals) {
            all += L'=';
            all += l.value;
        }
        all += L'\0';
    }
    if (all.empty()) {
        buffer[0] = buffer[1] = L'\0';
        return 0;
    }
    // Each entry brings its own null, and one more ends the list. "a=1" and "b=2" make 8
    // characters and need a buffer of 9.
    if (all.size() + 1 <= buffer.size()) {
        std::copy(all.begin(), all.end(), buffer.begin());
        buffer[all.size()] = L'\0';
        return all.size();
    }
    // Two places are reserved for the closing nulls: with a buffer of 6, 4 characters are kept and
    // 4 is returned.
    const std::size_t keep = buffer.size() - 2;
    std::copy_n(all.begin(), keep, buffer.begin());
    buffer[keep] = buffer[keep + 1] = L'\0';
    return keep;
}

std::size_t GetString(const std::wstring& file, const std::wstring& section,
                      const std::wstring& key, const std::wstring& defaultValue,
                      std::span<wchar_t> buffer) {
    if (buffer.empty())
        return 0;
    // The view may later point into `lines`, which therefore has to live until the copy below.
    std::wstring_view value = defaultValue;
    const std::vector<Line> lines = SectionLines(file, section);
    const std::wstring_view wanted = Trim(key);
    for (const Line& l : lines) {
        // The first match wins. A line "key=" gives an empty value, not the default, and a line
        // without "=" is passed over.
        if (l.hasEquals && SameName(l.key, wanted)) {
            value = l.value;
            break;
        }
    }
    // One place is kept for the terminator: "hello" in a buffer of 4 becomes "hel" and 3 is
    // returned.
    const std::size_t n = std::min(value.size(), buffer.size() - 1);
    std::copy_n(value.begin(), n, buffer.begin());
    buffer[n] = L'\0';
    return n;
}

}  // namespace profile
