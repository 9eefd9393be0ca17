#include "platform/os/SysInfo.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

#include "platform/os/Utf8.h"

namespace sysinfo {
namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return found->pw_dir;
    }
    return {};
}

struct LanguageRow {
    std::string_view locale;  // language, or language_TERRITORY
    std::uint16_t id;
};

// Territory rows come before the bare language they refine.
constexpr LanguageRow kLanguages[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en", 1033},
    {"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh", 2052},
    {"pt_BR", 1046}, {"pt_PT", 2070}, {"pt", 2070},    {"es_ES", 3082}, {"es_MX", 2058},
    {"es", 3082},    {"fr_CA", 3084}, {"fr", 1036},    {"de_AT", 3079}, {"de_CH", 2055},
    {"de", 1031},    {"nl_BE", 2067}, {"nl", 1043},    {"it", 1040},    {"ja", 1041},
    {"ko", 1042},    {"ar_SA", 1025}, {"ar_EG", 3073}, {"ar", 1025},    {"ru", 1049},
    {"pl", 1045},    {"tr", 1055},    {"cs", 1029},    {"sv", 1053},    {"da", 1030},
    {"fi", 1035},    {"nb", 1044},    {"no", 1044},    {"el", 1032},    {"hu", 1038},
    {"he", 1037},    {"th", 1054},    {"uk", 1058},    {"vi", 1066},    {"id", 1057},
    {"ro", 1048},    {"bg", 1026},    {"hr", 1050},    {"sk", 1051},    {"fa", 1065},
    {"hi", 1081},    {"ms", 1086},
};

}  // namespace

std::wstring ProgramFilesFolder() {
    const char* env = std::getenv("NORVANE_PROGRAM_FILES");
    std::string folder;
    if (env != nullptr && *env != '\0') {
        folder = env;
        // The data folder's path reaches the skin's markup and child processes that start
        // elsewhere: a relative setting is taken against the folder the downloader started in.
        if (folder.front() != '/') {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(folder, ec).lexically_normal();
            if (!ec)
                folder = absolute.string();
        }
    } else if (geteuid() == 0) {
        folder = "/opt";
    } else {
        std::string home = HomeFolder();
        if (home.empty())
            return {};
        folder = home + "/.local/opt";
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return pathconv::FromNative(folder);
}

std::optional<std::uint64_t> FreeDiskBytes(const std::wstring& path) {
    std::string p = pathconv::ToNative(path);
    if (p.empty())
        return std::nullopt;
    if (p.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return std::nullopt;
        p = std::string(cwd) + "/" + p;
    }
    // Walk up to the nearest folder that exists; the volume is the one holding it.
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0)
            break;
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        auto slash = p.rfind('/');
        if (slash == std::string::npos)
            return std::nullopt;
        p.resize(slash == 0 ? 1 : slash);
    }
    struct statvfs vfs {};
    if (statvfs(p.c_str(), &vfs) != 0)
        return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bfree),
                               static_cast<std::uint64_t>(vfs.f_frsize), &bytes))
        return std::numeric_limits<std::uint64_t>::max();  // a file system's fantasy
    return bytes;
}

std::uint16_t LanguageIdFromLocale(const std::string& locale) {
    // "pt_BR.UTF-8@euro" -> "pt_BR"; "zh-CN" is accepted as well.
    std::string name = locale.substr(0, locale.find_first_of(".@:"));
    std::replace(name.begin(), name.end(), '-', '_');
    if (name.empty() || name == "C" || name == "POSIX")
        return 0;
    std::string lang = name.substr(0, name.find('_'));
    std::transform(lang.begin(), lang.end(), lang.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string territory =
        name.find('_') == std::string::npos ? "" : name.substr(name.find('_') + 1);
    std::transform(territory.begin(), territory.end(), territory.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string full = territory.empty() ? lang : lang + "_" + territory;
    for (const auto& row : kLanguages) {
        if (row.locale == full)
            return row.id;
    }
    for (const auto& row : kLanguages) {
        if (row.locale == lang)
            return row.id;
    }
    return 0;
}

std::uint16_t UserDefaultUILanguage() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value == nullptr || *value == '\0')
            continue;
        // LANGUAGE is a priority list ("de:en"); its first entry is the user's choice.
        std::string first = value;
        first = first.substr(0, first.find(':'));
        if (std::uint16_t id = LanguageIdFromLocale(first); id != 0)
            return id;
    }
    return 1033;
}

std::uint16_t ArchitectureFromMachine(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64")
        return kArchAmd64;
    if (machine == "ia64")
        return kArchIa64;
    if (machine == "aarch64" || machine == "arm64")
        return kArchArm64;
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return 0;
    if (machine.rfind("arm", 0) == 0)
        return 5;
    return 0xFFFF;
}

std::uint16_t NativeArchitecture() {
    struct utsname u {};
    if (uname(&u) != 0)
        return 0xFFFF;
    return ArchitectureFromMachine(u.machine);
}

std::wstring OsProductName(std::size_t maxChars) {
    const char* env = std::getenv("NORVANE_OS_RELEASE");
    std::ifstream in(env != nullptr && *env != '\0' ? env : "/etc/os-release");
    if (!in)
        return {};
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::wstring wide = utf8::Decode(value);
        if (wide.size() > maxChars)
            return {};
        return wide;
    }
    return {};
}

}  // namespace sysinfo
