#include "common/StringConvert.h"

#include <locale.h>  // uselocale

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/os/CodePage.h"
#include "platform/os/Utf8.h"

namespace {

// The text before the first NUL: every conversion stops there.
template <typename S>
S UpToNul(const S& s) {
    auto pos = s.find(typename S::value_type{0});
    return pos == S::npos ? s : s.substr(0, pos);
}

// The user's default character-type locale for this thread alone, for one conversion:
// the process's global locale, which other threads read, is never changed.
class UserDefaultCtype {
public:
    UserDefaultCtype()
        : locale_(codepage::UserCtypeLocale()),
          previous_(locale_ != static_cast<locale_t>(0) ? uselocale(locale_)
                                                        : static_cast<locale_t>(0)) {}
    ~UserDefaultCtype() {
        if (locale_ != static_cast<locale_t>(0))
            uselocale(previous_);
    }
    UserDefaultCtype(const UserDefaultCtype&) = delete;
    UserDefaultCtype& operator=(const UserDefaultCtype&) = delete;

private:
    locale_t locale_;
    locale_t previous_;
};

}  // namespace

std::wstring MbcsToWide(const std::string& text) {
    const UserDefaultCtype ctype;
    std::string in = UpToNul(text);
    std::vector<wchar_t> buf(in.size() * 2 + 1, L'\0');
    std::size_t n = std::mbstowcs(buf.data(), in.c_str(), buf.size() - 1);
    if (n == static_cast<std::size_t>(-1)) {
        // Not valid in the locale's code set: keep what converted before the fault,
        // which mbstowcs leaves in the buffer.
        return std::wstring(buf.data());
    }
    buf[n] = L'\0';
    return std::wstring(buf.data());
}

std::string WideToMbcs(const std::wstring& text) {
    if (text.empty())
        return {};
    const UserDefaultCtype ctype;
    std::wstring in = UpToNul(text);
    std::vector<char> buf(in.size() * 4 + 1, '\0');
    std::size_t n = std::wcstombs(buf.data(), in.c_str(), buf.size() - 1);
    if (n == static_cast<std::size_t>(-1)) {
        // A character the locale cannot represent: keep what converted before it.
        return std::string(buf.data());
    }
    buf[n] = '\0';
    return std::string(buf.data());
}

std::string WideToAnsi(const std::wstring& text) {
    return UpToNul(codepage::FromWide(codepage::Page::kAnsi, UpToNul(text)));
}

std::wstring AnsiToWide(const std::string& text) {
    return UpToNul(codepage::ToWide(codepage::Page::kAnsi, text));
}

std::string AnsiToUtf8(const std::string& text) {
    return utf8::Encode(UpToNul(codepage::ToWide(codepage::Page::kAnsi, UpToNul(text))));
}

std::string WideToUtf8(const std::wstring& text) {
    // Directly, not through the ANSI code page, which would lose every character
    // outside it; the analytics body must carry them.
    return utf8::Encode(UpToNul(text));
}

std::string WideToOem(const std::wstring& text) {
    if (text.empty())
        return {};
    return UpToNul(codepage::FromWide(codepage::Page::kOem, UpToNul(text)));
}
