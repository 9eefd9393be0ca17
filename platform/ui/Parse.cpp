#include "platform/ui/Parse.h"

#include <cwctype>

#include "platform/os/Utf8.h"
#include "platform/ui/Skin.h"

namespace ui {
namespace parse {
namespace {

std::wstring_view Trim(std::wstring_view t) {
    while (!t.empty() && std::iswspace(t.front())) {
        t.remove_prefix(1);
    }
    while (!t.empty() && std::iswspace(t.back())) {
        t.remove_suffix(1);
    }
    return t;
}

// Up to n comma-separated integers.
template <std::size_t N>
void Ints(std::wstring_view text, int (&out)[N]) {
    // Every slot starts at 0, so missing numbers stay 0 and numbers beyond N are ignored. For a
    // rectangle, "4,,9" gives 4, 0, 9, 0.
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = 0;
    }
    std::size_t i = 0;
    while (i < N) {
        std::size_t comma = text.find(L',');
        out[i++] = Int(text.substr(0, comma));
        if (comma == std::wstring_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

// Reads a leading number and ignores what follows: "12px" gives 12 and " -7 " gives -7. Text with
// no digit after the optional sign gives the fallback.
int Int(std::wstring_view text, int fallback) {
    text = Trim(text);
    if (text.empty()) {
        return fallback;
    }
    bool negative = false;
    if (text.front() == L'-' || text.front() == L'+') {
        negative = text.front() == L'-';
        text.remove_prefix(1);
    }
    long long value = 0;
    bool any = false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            break;
        }
        any = true;
        value = value * 10 + (c - L'0');
        if (value > 1000000000) {
            break;
        }
    }
    if (!any) {
        return fallback;
    }
    return static_cast<int>(negative ? -value : value);
}

Rect RectOf(std::wstring_view text) {
    int v[4];
    Ints(text, v);
    return {v[0], v[1], v[2], v[3]};
}

Size SizeOf(std::wstring_view text) {
    int v[2];
    Ints(text, v);
    return {v[0], v[1]};
}

std::string Narrow(std::wstring_view text) {
    return utf8::Encode(text);
}
std::wstring Wide(std::string_view text) {
    return utf8::Decode(text);
}

namespace {

// Whether text begins with a key of a key='value' pair.
bool StartsWithKey(std::wstring_view text) {
    for (std::wstring_view key : {L"file", L"source", L"dest"}) {
        if (text.starts_with(key) && Trim(text.substr(key.size())).starts_with(L'=')) {
            return true;
        }
    }
    return false;
}

}  // namespace

ImageRef Image(std::wstring_view text) {
    ImageRef ref;
    std::wstring_view t = Trim(text);
    // Only a value that begins with a key is the pair form: a file path may itself hold
    // ' and =.
    if (!StartsWithKey(t)) {
        ref.file = std::wstring(t);
        return ref;
    }
    // key='value' pairs; '' inside a value stands for one '.
    while (!t.empty()) {
        std::size_t eq = t.find(L'=');
        if (eq == std::wstring_view::npos) {
            break;
        }
        std::wstring_view key = Trim(t.substr(0, eq));
        t.remove_prefix(eq + 1);
        t = Trim(t);
        if (t.empty() || t.front() != L'\'') {
            break;
        }
        std::wstring value;
        std::size_t i = 1;
        bool closed = false;
        while (i < t.size()) {
            if (t[i] == L'\'') {
                if (i + 1 < t.size() && t[i + 1] == L'\'') {
                    value += L'\'';
                    i += 2;
                    continue;
                }
                closed = true;
                break;
            }
            value += t[i++];
        }
        if (!closed) {
            break;
        }
        t.remove_prefix(i + 1);
        if (key == L"file") {
            ref.file = std::move(value);
        } else if (key == L"source") {
            ref.source = RectOf(value);
        } else if (key == L"dest") {
            ref.dest = RectOf(value);
        }
    }
    return ref;
}

}  // namespace parse

std::wstring ImageFileValue(std::wstring_view path) {
    std::wstring out = L"file='";
    for (wchar_t c : path) {
        out += c;
        if (c == L'\'') {
            out += c;
        }
    }
    out += L'\'';
    return out;
}

std::optional<std::uint32_t> ParseColor(std::wstring_view text) {
    text = parse::Trim(text);
    if (text.starts_with(L"#")) {
        text.remove_prefix(1);
    } else if (text.starts_with(L"0x") || text.starts_with(L"0X")) {
        text.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    // Exactly six or eight digits are accepted, so the value always fits 32 bits.
    if (text.size() != 6 && text.size() != 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (wchar_t c : text) {
        int d;
        if (c >= L'0' && c <= L'9') {
            d = c - L'0';
        } else if (c >= L'a' && c <= L'f') {
            d = c - L'a' + 10;
        } else if (c >= L'A' && c <= L'F') {
            d = c - L'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    // Six digits carry no alpha and become opaque: "#102030" gives 0xFF102030. With eight digits
    // the first two are the alpha.
    if (text.size() == 6) {
        value |= 0xFF000000u;
    }
    return value;
}

// Matches these spellings exactly; everything else, "yes" included, is false.
bool ParseBool(std::wstring_view text) {
    text = parse::Trim(text);
    return text == L"true" || text == L"1" || text == L"TRUE" || text == L"True";
}

}  // namespace ui
