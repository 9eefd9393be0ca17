#include "platform/os/CodePage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace codepage {
namespace {

// Windows code page numbers as iconv names them.
std::string IconvName(std::string name) {
    if (name.empty())
        return name;
    // Only all-digit names are rewritten: "1252" becomes "CP1252", while "CP850" passes through
    // unchanged.
    bool numeric = name.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric)
        return name;
    if (name == "65001")
        return "UTF-8";
    if (name == "20127")
        return "ASCII";
    if (name == "28591")
        return "ISO-8859-1";
    return "CP" + name;
}

std::string LocaleCodeSet() {
    locale_t loc = UserCtypeLocale();
    if (loc == static_cast<locale_t>(0))
        return "ANSI_X3.4-1968";
    return nl_langinfo_l(CODESET, loc);
}

struct IconvHandle {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    ~IconvHandle() {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
};

// iconv descriptors are costly to open; keep one per thread and direction.
iconv_t Converter(const std::string& to, const std::string& from) {
    thread_local std::map<std::string, std::unique_ptr<IconvHandle>> cache;
    std::string key = from + ">" + to;
    auto& slot = cache[key];
    // A failed open is cached too, so later calls on this thread get -1 back without another
    // iconv_open.
    if (!slot) {
        slot = std::make_unique<IconvHandle>();
        slot->cd = iconv_open(to.c_str(), from.c_str());
    } else if (slot->cd != reinterpret_cast<iconv_t>(-1)) {
        iconv(slot->cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    }
    return slot->cd;
}

// Runs the conversion, substituting `replacement` for each input unit of `unit` bytes
// that cannot be converted.
std::string Run(iconv_t cd, const char* in, std::size_t inBytes, std::size_t unit,
                std::string_view replacement) {
    std::string out;
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;
    std::vector<char> buf(inBytes * 4 + 16);
    char* src = const_cast<char*>(in);
    std::size_t left = inBytes;
    while (left > 0) {
        char* dst = buf.data();
        std::size_t room = buf.size();
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        // Keep the output before looking at the result: iconv may have converted a good stretch
        // before it stopped.
        out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
        if (r != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (a truncated sequence at the end): skip one unit.
        out.append(replacement);
        // iconv leaves src at the offending input, so skipping one unit guarantees progress; the
        // minimum keeps left from wrapping below zero.
        std::size_t skip = left < unit ? left : unit;
        src += skip;
        left -= skip;
    }
    char* dst = buf.data();
    std::size_t room = buf.size();
    iconv(cd, nullptr, nullptr, &dst, &room);  // flush any shift state
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    return out;
}

// Whether iconv converts between `name` and wide text both ways; asked once per name.
bool Usable(const std::string& name) {
    thread_local std::map<std::string, bool> known;
    auto found = known.find(name);
    if (found != known.end())
        return found->second;
    iconv_t to = iconv_open((name + "//TRANSLIT").c_str(), "WCHAR_T");
    iconv_t from = iconv_open("WCHAR_T", name.c_str());
    const bool usable =
        to != reinterpret_cast<iconv_t>(-1) && from != reinterpret_cast<iconv_t>(-1);
    if (to != reinterpret_cast<iconv_t>(-1))
        iconv_close(to);
    if (from != reinterpret_cast<iconv_t>(-1))
        iconv_close(from);
    known.emplace(name, usable);
    return usable;
}

struct Notices {
    std::mutex lock;
    std::set<std::string> told;  // "VARIABLE=value" already reported
    std::vector<std::string> pending;
};

Notices& TheNotices() {
    static Notices* notices = new Notices;  // used until the process ends
    return *notices;
}

void Notice(const char* variable, const std::string& value, const std::string& instead) {
    Notices& n = TheNotices();
    std::lock_guard<std::mutex> guard(n.lock);
    if (!n.told.insert(std::string(variable) + "=" + value).second)
        return;
    n.pending.push_back(std::string(variable) + "=" + value +
                        " names no code page that iconv can convert; the locale's code set " +
                        instead + " is used instead");
}

}  // namespace

locale_t UserCtypeLocale() {
    std::string key;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        key.append(value != nullptr ? value : "").push_back('\n');
    }
    static std::mutex lock;
    static auto* made = new std::map<std::string, locale_t>;  // a few entries at most
    std::lock_guard<std::mutex> guard(lock);
    auto found = made->find(key);
    if (found != made->end())
        return found->second;
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    made->emplace(key, loc);
    return loc;
}

std::string Name(Page page) {
    const char* variable = page == Page::kAnsi ? "NORVANE_ANSI_CODEPAGE" : "NORVANE_OEM_CODEPAGE";
    const char* env = std::getenv(variable);
    if (env != nullptr && *env != '\0') {
        std::string name = IconvName(env);
        if (Usable(name))
            return name;
        std::string instead = LocaleCodeSet();
        Notice(variable, env, instead);
        return instead;
    }
    return LocaleCodeSet();
}

std::vector<std::string> TakeNotices() {
    Notices& n = TheNotices();
    std::lock_guard<std::mutex> guard(n.lock);
    std::vector<std::string> out;
    out.swap(n.pending);
    return out;
}

std::string FromWide(Page page, std::wstring_view text) {
    if (text.empty())
        return {};
    iconv_t cd = Converter(Name(page) + "//TRANSLIT", "WCHAR_T");
    return Run(cd, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t),
               sizeof(wchar_t), "?");
}

std::wstring ToWide(Page page, std::string_view text) {
    if (text.empty())
        return {};
    iconv_t cd = Converter("WCHAR_T", Name(page));
    // The replacement is passed as the raw bytes of one wchar_t, so Run's output stays a whole
    // number of wide characters.
    const wchar_t replacement = L'\xFFFD';
    std::string raw =
        Run(cd, text.data(), text.size(), 1,
            std::string_view(reinterpret_cast<const char*>(&replacement), sizeof replacement));
    std::wstring out(raw.size() / sizeof(wchar_t), L'\0');
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(wchar_t));
    return out;
}

}  // namespace codepage
