#include "download/DownloadHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "download/Bencode.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/os/Utf8.h"

// Two steps are needed because ## stops its operand from being expanded: used directly on
// __FILE__, it would make the name L__FILE__ instead of a wide string.
#define NV_WIDEN2(x) L##x
#define NV_WIDEN(x) NV_WIDEN2(x)

namespace {

// A URL taken apart as the record's "final_url" is written: each part with whether it
// was there at all, so that writing it back gives the same text for a well-formed URL.
struct UrlParts {
    std::string scheme;  // empty: none
    std::string userInfo;
    bool hasUserInfo = false;
    std::string host;  // an IPv6 host without its brackets
    bool ipv6 = false;
    std::string port;  // empty: none given
    std::string path;
    std::string query;
    bool hasQuery = false;
    std::string fragment;
    bool hasFragment = false;
};

bool IsSchemeText(std::string_view text) {
    // The casts matter here and below: isalpha and isalnum are undefined for most negative values,
    // which a plain char can hold.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool ParseUrl(std::string_view text, UrlParts& url) {
    if (text.empty()) {
        return false;
    }
    size_t pos = 0;
    if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, sep);
        // "://" inside the path or query is no scheme separator.
        if (scheme.find_first_of("/?#") == std::string_view::npos) {
            if (!IsSchemeText(scheme)) {
                return false;
            }
            url.scheme = scheme;
            pos = sep + 3;
        }
    }
    const size_t authorityEnd = std::min(text.find_first_of("/?#", pos), text.size());
    std::string_view authority = text.substr(pos, authorityEnd - pos);
    // The last "@" ends the user info, so "a@b@host" has user info "a@b" and host "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.userInfo = authority.substr(0, at);
        url.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view rest;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        url.host = authority.substr(1, close - 1);
        url.ipv6 = true;
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return false;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // leaves ":1" as the port, which is not all digits.
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            rest = authority.substr(colon);
        }
    }
    if (url.host.empty()) {
        return false;
    }
    if (!rest.empty()) {
        const std::string_view port = rest.substr(1);
        // The length and digit tests come first so that stoul cannot throw; 65535 passes, 65536
        // does not. An empty port, as in "host:", is accepted, and its colon is dropped when the
        // URL is written back.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            (!port.empty() && std::stoul(std::string(port)) > 65535)) {
            return false;
        }
        url.port = port;
    }
    std::string_view tail = text.substr(authorityEnd);
    // The fragment goes first because it may hold a "?": "/a#b?c" has fragment "b?c" and no query.
    if (const size_t hash = tail.find('#'); hash != std::string_view::npos) {
        url.fragment = tail.substr(hash + 1);
        url.hasFragment = true;
        tail = tail.substr(0, hash);
    }
    if (const size_t question = tail.find('?'); question != std::string_view::npos) {
        url.query = tail.substr(question + 1);
        url.hasQuery = true;
        tail = tail.substr(0, question);
    }
    url.path = tail;
    return true;
}

std::string WriteUrl(const UrlParts& url) {
    std::string out;
    if (!url.scheme.empty()) {
        out += url.scheme + "://";
    }
    if (url.hasUserInfo) {
        out += url.userInfo + "@";
    }
    out += url.ipv6 ? "[" + url.host + "]" : url.host;
    if (!url.port.empty()) {
        out += ":" + url.port;
    }
    out += url.path;
    if (url.hasQuery) {
        out += "?" + url.query;
    }
    if (url.hasFragment) {
        out += "#" + url.fragment;
    }
    return out;
}

// The most bytes a valid record at `path` can take: the engine's bound for a partial file
// of the size of the one beside it ("X.cfg" beside "X.tmp"; none: a file of 0 bytes).
int64_t LargestRecord(const std::wstring& path) {
    int64_t partialSize = 0;
    const std::wstring suffix = L".cfg";
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string partial =
            pathconv::ToNative(path.substr(0, path.size() - suffix.size()) + L".tmp");
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            partialSize = st.st_size;
        }
    }
    return multidl::ResumeRecord::largestSize(partialSize, multidl::kSmallestAutoPiece);
}

// The record's bytes; empty when it is missing, cannot be opened or read whole, or is
// larger than any valid record of its file (it is then not read at all).
std::optional<std::string> ReadRecordBytes(const std::wstring& path) {
    const std::string native = pathconv::ToNative(path);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0 || st.st_size > LargestRecord(path)) {
        return std::nullopt;
    }
    // The engine keeps the record open for reading and writing while it works; the reader
    // asks for the same access, so a record it could not rewrite is not trusted either.
    const int fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

// True when `path` names nothing, or something that was removed.
bool RemoveIfPresent(const std::filesystem::path& path) {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present and the link itself is removed.
    const auto status = std::filesystem::symlink_status(path, ec);
    // A missing path can set ec as well; the not_found type tells that from a real failure.
    if (ec && status.type() != std::filesystem::file_type::not_found) {
        return false;
    }
    if (!std::filesystem::exists(status)) {
        return true;
    }
    return std::filesystem::remove(path, ec) && !ec;
}

std::optional<DownloadHistoryRecord> ReadRecord(const std::wstring& path);

}  // namespace

std::optional<DownloadHistoryRecord> ReadDownloadHistoryRecord(const std::wstring& path) {
    // No failure leaves the reader: a record this machine cannot hold is unreadable.
    try {
        return ReadRecord(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

std::optional<DownloadHistoryRecord> ReadRecord(const std::wstring& path) {
    const std::optional<std::string> bytes = ReadRecordBytes(path);
    if (!bytes) {
        return std::nullopt;
    }
    DownloadHistoryRecord record;
    if (bytes->empty()) {
        return record;
    }
    const std::optional<bencode::Value> root = bencode::DecodeFirst(*bytes);
    if (!root || root->type != bencode::Value::Type::Dictionary) {
        return std::nullopt;
    }
    const bencode::Value* finalUrl = root->Find("final_url");
    UrlParts url;
    if (finalUrl == nullptr || finalUrl->type != bencode::Value::Type::String ||
        !ParseUrl(finalUrl->string, url)) {
        return std::nullopt;
    }
    // A record without a size says nothing a download could be matched against.
    const bencode::Value* fileSize = root->Find("file_size");
    if (fileSize == nullptr || fileSize->type != bencode::Value::Type::Integer) {
        return std::nullopt;
    }
    record.fileSize = fileSize->integer;
    record.finalUrl = MbcsToWide(WriteUrl(url));
    // The URL the engine was asked for, kept beside the final one; a record without it (or
    // with something else under the key) is compared by its final URL alone.
    if (const bencode::Value* requested = root->Find("url");
        requested != nullptr && requested->type == bencode::Value::Type::String) {
        record.requestedUrl = MbcsToWide(requested->string);
    }
    return record;
}

}  // namespace

bool GetDownloadHistoryInfo(int64_t& fileSize, std::wstring& url, const std::wstring& path) {
    const std::optional<DownloadHistoryRecord> record = ReadDownloadHistoryRecord(path);
    if (!record) {
        return false;
    }
    if (record->fileSize) {
        fileSize = *record->fileSize;
    }
    url = record->finalUrl;
    return true;
}

bool RemoveTemporaryFile(const std::wstring& fileName) {
    // The partial file goes first: if the record went first and this removal then failed, data
    // would remain with nothing to say which URL and size it belongs to.
    if (!RemoveIfPresent(pathconv::ToNative(fileName + L".tmp"))) {
        return false;
    }
    return RemoveIfPresent(pathconv::ToNative(fileName + L".cfg"));
}

bool RemoveTemporaryFileWrap(const std::wstring& fileName) {
    return RemoveTemporaryFile(fileName);
}

bool JudgeDeleteHistoryFile(const std::wstring& strDownloadUrl, int64_t totalBytes,
                            const std::wstring& strFileName) {
    LogPrintfW(L"JudgeDeleteHistoryFile", NV_WIDEN(__FILE__), __LINE__, 1,
               L"JudgeDeleteHistoryFile strDownloadUrl=%ls, totalBytes=%lld, strFileName=%ls",
               strDownloadUrl.c_str(), static_cast<long long>(totalBytes), strFileName.c_str());
    const std::optional<DownloadHistoryRecord> record =
        ReadDownloadHistoryRecord(strFileName + L".cfg");
    // An unreadable record removes nothing, so false can mean that, a match or a failed removal.
    if (!record) {
        return false;
    }
    // An empty record counts as size 0 with an empty URL, so it differs from a download that has a
    // URL, and the side files go.
    const int64_t storedSize = record->fileSize.value_or(0);
    // The requested URL is preferred because redirects may lead the same request elsewhere. The
    // size must match too: with 1000 stored and a total of 1200, the files go even when the URL is
    // the same.
    const std::wstring& storedUrl = record->requestedUrl ? *record->requestedUrl : record->finalUrl;
    if (storedUrl == strDownloadUrl && storedSize == totalBytes) {
        return false;
    }
    const bool result = RemoveTemporaryFileWrap(strFileName);
    LogPrintfA("JudgeDeleteHistoryFile", __FILE__, __LINE__, 1, "RemoveTemporaryFileWrap result=%d",
               result ? 1 : 0);
    return result;
}
