#include "http/WininetHttp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os/Utf8.h"

namespace {

constexpr wchar_t kAgent[] = L"Http-connect";
constexpr size_t kReadSize = 4096;
// The query buffers, in characters: 48 and 1024 bytes of UTF-16, and 1024 narrow bytes.
constexpr size_t kStatusChars = 24;
constexpr size_t kWideLengthChars = 512;
constexpr size_t kNarrowLengthChars = 1024;

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's end, so a text shorter than the prefix compares unequal instead
    // of throwing. Case matters.
    return text.substr(0, prefix.size()) == prefix;
}

// IsHttps and SplitUrl exist for both string types so that the OpenRequest template can call one
// name and let overloading choose.
bool IsHttps(const std::wstring& url) {
    return IsHttpsUrl(url);
}

bool IsHttps(const std::string& url) {
    return StartsWith(url, "https://");
}

void SplitUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port) {
    ParseUrl(url, host, path, port);
}

void SplitUrl(const std::string& url, std::string& host, std::string& path, uint16_t& port) {
    ParseUrlA(url, host, path, port);
}

template <class Char>
std::basic_string<Char> Text(std::string_view ascii) {
    // Each character is widened by itself, which is right only for ASCII such as the method names
    // passed here.
    return std::basic_string<Char>(ascii.begin(), ascii.end());
}

// _wtoi: the leading decimal number, held to the int range.
int WideToInt(const wchar_t* text) {
    // "3000000000" becomes 2147483647, so DownloadToMem refuses it as too large instead of seeing
    // a wrapped negative number.
    long long value = std::wcstoll(text, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// Every folder of the path that is missing, one level at a time.
void CreateFolders(const std::string& nativePath) {
    // For "a/b/c.bin" this creates "a" and then "a/b"; the part after the last slash is the file
    // and is left alone. Errors are ignored, since a folder that is still missing makes the later
    // fopen fail.
    for (size_t slash = nativePath.find('/'); slash != std::string::npos;
         slash = nativePath.find('/', slash + 1)) {
        // A leading slash would give an empty folder name.
        if (slash == 0)
            continue;
        std::filesystem::path folder(nativePath.substr(0, slash));
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec))
            std::filesystem::create_directory(folder, ec);
    }
}

struct FileCloser {
    // The result of fclose is dropped here, so a path that must know whether the data was written
    // has to release the pointer and close the file itself.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// "host:8080/a/b" gives host "host", port 8080 and path "/a/b"; "host" alone gives port 80 and
// path "/". A port in the URL overrides the one implied by the scheme.
void ParseUrlA(const std::string& url, std::string& host, std::string& path, uint16_t& port) {
    // As ParseUrl: the scheme counts only where the URL begins.
    port = 80;
    std::string work = url;
    if (StartsWith(work, "http://")) {
        work = work.substr(7);
    } else if (StartsWith(work, "https://")) {
        port = 443;
        work = work.substr(8);
    }
    // With no slash this is npos, and the substr below then takes the whole rest as the host.
    size_t slash = work.find('/');
    host = work.substr(0, slash);
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        uint32_t value = 0;
        for (size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i)
            value = value * 10 + static_cast<uint32_t>(host[i] - '0');
        port = static_cast<uint16_t>(value);
        host = host.substr(0, colon);
    }
    path = slash == std::string::npos ? "/" : work.substr(slash);
}

CWininetHttp::CWininetHttp() : secure_(false) {}

CWininetHttp::~CWininetHttp() {
    CloseHandles();
}

void CWininetHttp::CloseHandles() {
    // Innermost first, as each handle was opened from the one closed after it.
    if (request_)
        wininet::InternetCloseHandle(request_);
    if (connect_)
        wininet::InternetCloseHandle(connect_);
    if (internet_)
        wininet::InternetCloseHandle(internet_);
}

// Prepares a request but does not send it; the caller does that with its own headers and body.
// When a step throws, the handles already opened stay in the members and are closed by the next
// call or the destructor.
template <class Char>
void CWininetHttp::OpenRequest(const std::basic_string<Char>& url, bool post) {
    CloseHandles();
    internet_ = wininet::InternetOpen(kAgent, wininet::INTERNET_OPEN_TYPE_PRECONFIG, L"", L"", 0);
    if (!internet_)
        throw kHttpError_Open;
    std::basic_string<Char> host, path;
    uint16_t port = 0;
    SplitUrl(url, host, path, port);
    if (IsHttps(url) || port == 443)
        secure_ = true;
    connect_ = wininet::InternetConnect(internet_, host, port, {}, {},
                                        wininet::INTERNET_SERVICE_HTTP, 0, 0);
    if (!connect_)
        throw kHttpError_Connect;
    // RELOAD makes WinINet fetch from the server instead of answering from its cache. Port 443
    // asks for TLS even when the URL does not begin with https.
    uint32_t flags = wininet::INTERNET_FLAG_RELOAD | (secure_ ? wininet::INTERNET_FLAG_SECURE : 0);
    request_ = wininet::HttpOpenRequest(connect_, Text<Char>(post ? "POST" : "GET"), path,
                                        Text<Char>("HTTP/1.1"), flags, 0);
    if (!request_)
        throw kHttpError_Open;
    // Not every line need take; the request goes out with those that did.
    wininet::HttpAddRequestHeaders(
        request_, header_.GetHeaderLines(),
        wininet::HTTP_ADDREQ_FLAG_ADD | wininet::HTTP_ADDREQ_FLAG_REPLACE);
}

int CWininetHttp::QueryStatusCode() {
    wchar_t text[kStatusChars] = {};
    uint32_t length = 0;
    // A status that cannot be read counts as 0, which CheckStatus lets through.
    if (!wininet::HttpQueryInfo(request_, wininet::HTTP_QUERY_STATUS_CODE, std::span(text), length))
        return 0;
    return static_cast<int>(std::wcstol(text, nullptr, 10));
}

void CWininetHttp::CheckStatus() {
    status_ = QueryStatusCode();
    // Other error statuses pass, so the body of a 500 reply is returned or stored like any other.
    if (status_ == 404)
        throw kHttpError_NotFound;
}

std::string CWininetHttp::ReadAll() {
    std::string result;
    char buffer[kReadSize];
    uint32_t read = 0;
    // Only a whole body is an answer: one cut short, or chunked without its last chunk,
    // fails the request.
    for (;;) {
        if (!wininet::InternetReadFile(request_, buffer, sizeof buffer, read))
            throw kHttpError_Read;
        if (read == 0)
            return result;
        result.append(buffer, read);
    }
}

std::string CWininetHttp::Request(const wchar_t* url, int type, const char* body,
                                  const wchar_t* headers) {
    try {
        // Tested before OpenRequest, so an empty URL leaves the handles of the previous operation
        // as they were.
        if (!url || !*url)
            throw kHttpError_RequestUrl;
        OpenRequest(std::wstring(url), type != 0);
        // strlen ends the body at its first zero byte. A null body becomes an empty span over a
        // valid pointer.
        std::span<const char> data(body ? body : "", body ? std::strlen(body) : 0);
        if (!wininet::HttpSendRequest(request_, std::wstring_view(headers ? headers : L""), data))
            throw kHttpError_Send;
        CheckStatus();
        return ReadAll();
    } catch (HttpInterfaceError error) {
        error_ = error;
        return std::string();
    }
}

std::string CWininetHttp::Request(const char* url, int type, const char* body,
                                  const char* headers) {
    try {
        if (!url || !*url)
            throw kHttpError_RequestUrl;
        // The narrow string selects the narrow form of OpenRequest, so URL and headers reach
        // WinINet without conversion to wide text.
        OpenRequest(std::string(url), type != 0);
        std::span<const char> data(body ? body : "", body ? std::strlen(body) : 0);
        if (!wininet::HttpSendRequest(request_, std::string_view(headers ? headers : ""), data))
            throw kHttpError_Send;
        CheckStatus();
        return ReadAll();
    } catch (HttpInterfaceError error) {
        error_ = error;
        return std::string();
    }
}

bool CWininetHttp::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
    std::unique_ptr<std::FILE, FileCloser> file;
    try {
        if (!url || !*url)
            throw kHttpError_EmptyUrl;
        OpenRequest(std::wstring(url), false);
        if (!wininet::HttpSendRequest(request_, std::wstring_view(), {}))
            throw kHttpError_Send;
        CheckStatus();

        char lengthText[kNarrowLengthChars] = {};
        uint32_t textLength = 0;
        if (!wininet::HttpQueryInfo(request_, wininet::HTTP_QUERY_CONTENT_LENGTH,
                                    std::span(lengthText), textLength))
            throw kHttpError_ContentLength;
        double total = std::atof(lengthText);
        uint32_t chunk = total < kReadSize ? static_cast<uint32_t>(total) : kReadSize;
        std::vector<char> buffer(chunk);

        std::string nativePath = pathconv::ToNative(filePath ? filePath : L"");
        CreateFolders(nativePath);
        file.reset(nativePath.empty() ? nullptr : std::fopen(nativePath.c_str(), "wb+"));
        if (!file)
            throw kHttpError_CreateFile;

        double received = 0;
        uint32_t read = 0;
        for (;;) {
            // A read that fails is a body that did not arrive whole.
            if (!wininet::InternetReadFile(request_, buffer.data(), chunk, read))
                throw kHttpError_Read;
            if (read == 0)
                break;
            if (std::fwrite(buffer.data(), read, 1, file.get()) != 1)
                throw kHttpError_WriteFile;
            received += read;
            if (callback_)
                callback_->OnDownloadState(callbackValue_, kHttpDownload_Progress, total, received);
        }
        // The last bytes reach the disk only at the close; a close that fails has lost them.
        if (std::fclose(file.release()) != 0)
            throw kHttpError_WriteFile;
        if (received != total)
            throw kHttpError_Read;
        if (callback_)
            callback_->OnDownloadState(callbackValue_, kHttpDownload_Finished, total, received);
        return true;
    } catch (HttpInterfaceError error) {
        file.reset();
        error_ = error;
        if (callback_)
            callback_->OnDownloadState(callbackValue_, kHttpDownload_Failed, 0, 0);
        return false;
    }
}

bool CWininetHttp::DownloadToMem(const wchar_t* url, void** buffer, int* size) {
    char* block = nullptr;
    try {
        if (!url || !*url)
            throw kHttpError_EmptyUrl;
        OpenRequest(std::wstring(url), false);
        if (!wininet::HttpSendRequest(request_, std::wstring_view(), {}))
            throw kHttpError_Send;
        CheckStatus();

        wchar_t lengthText[kWideLengthChars] = {};
        uint32_t textLength = 0;
        bool known = true;
        int length = 0;
        uint32_t capacity = kHttpMaxMemoryBody;
        if (!wininet::HttpQueryInfo(request_, wininet::HTTP_QUERY_CONTENT_LENGTH,
                                    std::span(lengthText), textLength)) {
            if (wininet::GetLastError() != wininet::ERROR_HTTP_HEADER_NOT_FOUND)
                throw kHttpError_ContentLength;
            known = false;
        } else {
            length = WideToInt(lengthText);
            if (length > static_cast<int>(kHttpMaxMemoryBody) || length < 0)
                throw kHttpError_BodySize;
            capacity = static_cast<uint32_t>(length);
        }
        block = static_cast<char*>(std::malloc(capacity ? capacity : 1));
        if (!block)
            throw kHttpError_BodySize;

        uint32_t received = 0;
        uint32_t read = 0;
        // A read that fails, known length or not, is a body that did not arrive whole.
        for (;;) {
            if (!wininet::InternetReadFile(request_, block + received, capacity - received, read))
                throw kHttpError_Read;
            if (read == 0)
                break;
            received += read;
        }
        // A body of unknown length that fills the block may go on past it: such a body does
        // not fit an in-memory download, and a cut one must not pass for the whole.
        if (!known && received == capacity) {
            char probe = 0;
            if (!wininet::InternetReadFile(request_, &probe, 1, read))
                throw kHttpError_Read;
            if (read != 0)
                throw kHttpError_BodySize;
        }
        if (known && received != static_cast<uint32_t>(length))
            throw kHttpError_Read;
        if (buffer)
            *buffer = block;
        else
            std::free(block);
        if (size)
            *size = static_cast<int>(received);
        return true;
    } catch (HttpInterfaceError error) {
        std::free(block);
        error_ = error;
        return false;
    }
}
