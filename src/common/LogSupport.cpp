/*
 * Supplies the logger with the executable's name and folder, and with helpers that tidy paths,
 * split and replace text, and create folders. Paths are handled as strings with "/" separators,
 * have doubled separators collapsed before they are cut, and go through pathconv::ToNative before
 * a system call. GetExeBaseName also names the log appender, so its result must stay the same for
 * the whole run.
 */
#include "common/LogSupport.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os/Resource.h"
#include "platform/os/Utf8.h"

namespace {

template <typename S>
void Normalize(S& path) {
    using C = typename S::value_type;
    const C sep[3] = {C('/'), C('/'), C(0)};
    // Pairs without overlap: a run of n separators becomes n/2 rounded up.
    std::size_t pos = 0;
    while ((pos = path.find(sep, pos)) != S::npos) {
        path.erase(pos, 1);
        ++pos;
    }
}

template <typename S>
void ReplaceAllT(S& text, const S& from, const S& to) {
    // An empty `from` would match at every position and keep the loop running.
    if (from == to || from.empty())
        return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != S::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string GetExeBaseName(bool keepExtension) {
    static const std::string base =
        GetFileNamePart(pathconv::ToNative(resource::ExecutablePath()), false);
    if (!keepExtension)
        return base;
    return GetFileNamePart(pathconv::ToNative(resource::ExecutablePath()), true);
}

std::string GetFileNamePart(std::string path, bool keepExtension) {
    NormalizeSlashesA(path);
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (keepExtension)
        return name;
    std::vector<std::string> pieces;
    SplitString(name, ".", pieces);
    // "/opt/a.b.run" gives "a" and "/opt/setup" gives "setup", while "/opt/.run" gives an empty
    // name because its first piece is empty.
    return pieces.size() >= 2 ? pieces.front() : name;
}

// "a,,b" split at "," gives "a", "" and "b"; an empty text gives one empty piece.
void SplitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find_first_of(delimiters, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::wstring GetModuleDir() {
    std::wstring dir;
    if (!GetParentPath(resource::ExecutablePath(), dir))
        return {};
    NormalizeSlashesW(dir);
    return dir;
}

bool GetParentPath(std::wstring path, std::wstring& parent) {
    NormalizeSlashesW(path);
    auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return false;
    // For "/setup" the parent is the empty string, and the result is still true.
    parent = path.substr(0, slash);
    return true;
}

void TrimTrailingBackslash(std::wstring& path) {
    if (path.empty())
        return;
    NormalizeSlashesW(path);
    if (path.size() > 1 && path.back() == L'/')
        path.pop_back();
}

bool IsPathExist(std::wstring path) {
    NormalizeSlashesW(path);
    struct stat st {};
    // Any kind of entry counts, a plain file as well as a folder; any failure of stat reads as
    // absent.
    return stat(pathconv::ToNative(path).c_str(), &st) == 0;
}

bool CreateDirectoryTree(std::wstring path) {
    TrimTrailingBackslash(path);
    if (path.empty())
        return false;
    if (IsPathExist(path))
        return true;
    // The closing "/" lets the loop reach the last folder too: "/a/b/" creates "/a", then "/a/b".
    // Starting at index 1 skips the root.
    path += L"/";
    NormalizeSlashesW(path);
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != L'/')
            continue;
        std::wstring part = path.substr(0, i);
        if (!IsPathExist(part))
            mkdir(pathconv::ToNative(part).c_str(), 0777);
    }
    mkdir(pathconv::ToNative(path).c_str(), 0777);
    // The mkdir results are not checked, since another process may create a folder first; what
    // exists at the end decides.
    return IsPathExist(path);
}

void NormalizeSlashesA(std::string& path) {
    Normalize(path);
}

void NormalizeSlashesW(std::wstring& path) {
    Normalize(path);
}

std::wstring GetPathSeparator() {
    return L"/";
}

void ReplaceAllA(std::string& text, const std::string& from, const std::string& to) {
    ReplaceAllT(text, from, to);
}

void ReplaceAllW(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    ReplaceAllT(text, from, to);
}
