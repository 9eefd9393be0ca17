/*
 * Sends GET and POST requests through WinHTTP and delivers the reply body as a string, a file or a
 * memory block. An operation starts in OpenRequest, which closes the previous handles, opens a
 * session, a connection and a request, sends it and waits for the reply. The caller then checks
 * the status and asks for the first count of ready bytes, and ReadBodyFrom passes the body piece
 * by piece to the caller's lambda. The three handles are members, so starting an operation ends
 * the previous one.
 */
#include "http/WinHttp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/StringConvert.h"
#include "platform/os/Utf8.h"

namespace {

constexpr wchar_t kAgent[] = L"Microsoft Internet Explorer";
// Milliseconds, as WinHTTP counts time-outs.
constexpr int kDefaultTimeout = 5000;
constexpr size_t kFirstReadBuffer = 4096;
constexpr size_t kQueryBufferChars = 24;

// Complete: a count or a read of 0 ended the body. Failed: a WinHTTP call failed. Stopped: the
// consumer returned false. Callers treat the last two alike, as a body that is not whole.
enum class BodyEnd { Complete, Failed, Stopped };

// The body reading rule: ask how much is ready, grow the buffer to fit when more than it
// holds is ready, read all of it, hand it on, ask again; a count of 0 ends the body.
// `count` is the answer to the first question, which each caller asks itself.
template <class Consume>
BodyEnd ReadBodyFrom(const winhttp::Handle& request, uint32_t count, Consume consume) {
    std::vector<char> buffer(kFirstReadBuffer);
    while (count != 0) {
        // The old bytes are already consumed, so nothing is copied over. The buffer never shrinks:
        // a count of 10000 makes it 10000 bytes, and a later count of 3000 reuses it.
        if (count > buffer.size())
            buffer = std::vector<char>(count);
        uint32_t read = 0;
        if (!winhttp::ReadData(request, buffer.data(), count, read))
            return BodyEnd::Failed;
        if (read == 0)
            return BodyEnd::Complete;
        if (!consume(buffer.data(), read))
            return BodyEnd::Stopped;
        if (!winhttp::QueryDataAvailable(request, count))
            return BodyEnd::Failed;
    }
    return BodyEnd::Complete;
}

// A header read as text into the fixed query buffer, converted as a base-10 number
// that saturates as the 32-bit conversion does.
bool QueryNumber(const winhttp::Handle& request, uint32_t level, unsigned long& value) {
    std::wstring text;
    // A missing header and a text of 24 characters or more both fail and leave `value` as it was.
    if (!winhttp::QueryHeaders(request, level, text) || text.size() >= kQueryBufferChars)
        return false;
    unsigned long long v = std::wcstoull(text.c_str(), nullptr, 10);
    // 5000000000 becomes 4294967295 here; a plain 32-bit cast would wrap it to 705032704.
    value = v > 0xffffffffULL ? 0xffffffffUL : static_cast<unsigned long>(v);
    return true;
}

std::wstring OrEmpty(const wchar_t* text) {
    return text ? std::wstring(text) : std::wstring();
}

}  // namespace

CWinHttp::CWinHttp()
    : secure_(false),
      connectTimeout_(kDefaultTimeout),
      sendTimeout_(kDefaultTimeout),
      receiveTimeout_(kDefaultTimeout) {
    // The first OpenRequest closes this session and opens its own, so a failure here sets error_
    // but does not keep later requests from trying again.
    if (!OpenSession())
        error_ = kHttpError_Open;
}

CWinHttp::~CWinHttp() {
    CloseHandles();
}

bool CWinHttp::OpenSession() {
    session_ = winhttp::Open(kAgent, winhttp::ACCESS_TYPE_DEFAULT_PROXY, L"", L"", 0);
    if (!session_)
        return false;
    // The first time-out, for name resolution, is 0, which WinHTTP takes as no limit.
    winhttp::SetTimeouts(session_, 0, connectTimeout_, sendTimeout_, receiveTimeout_);
    return true;
}

void CWinHttp::CloseHandles() {
    // Innermost first: the request was opened from the connection, and the connection from the
    // session.
    if (request_)
        winhttp::CloseHandle(request_);
    if (connection_)
        winhttp::CloseHandle(connection_);
    if (session_)
        winhttp::CloseHandle(session_);
}

void CWinHttp::SetTimeOut(int connect, int send, int receive) {
    // The values are only stored; OpenSession applies them, so they count from the next operation
    // on.
    connectTimeout_ = connect;
    sendTimeout_ = send;
    receiveTimeout_ = receive;
}

// On true, request_ is ready for header queries and body reads. On false, error_ names the failed
// step, where kHttpError_Open covers the session, the request handle and the wait for the reply.
// Handles opened before the failure stay open until the next CloseHandles.
bool CWinHttp::OpenRequest(const std::wstring& url, int type, const char* body,
                           const wchar_t* headers) {
    CloseHandles();
    if (!OpenSession()) {
        error_ = kHttpError_Open;
        return false;
    }
    std::wstring host, path;
    uint16_t port = 0;
    ParseUrl(url, host, path, port);
    // Each request asks for TLS on its own URL; a plain request after a secure one of the
    // same client stays plain.
    secure_ = IsHttpsUrl(url) || port == 443;
    connection_ = winhttp::Connect(session_, host, port, 0);
    if (!connection_) {
        error_ = kHttpError_Connect;
        return false;
    }
    request_ = winhttp::OpenRequest(connection_, type != 0 ? L"POST" : L"GET", path, L"", L"", {},
                                    secure_ ? winhttp::FLAG_SECURE : 0);
    if (!request_) {
        error_ = kHttpError_Open;
        return false;
    }
    if (!SendRequest(body, headers)) {
        error_ = kHttpError_Send;
        return false;
    }
    if (!winhttp::ReceiveResponse(request_, nullptr)) {
        error_ = kHttpError_Open;
        return false;
    }
    return true;
}

bool CWinHttp::SendRequest(const char* body, const wchar_t* headers) {
    std::wstring lines = AnsiToWide(header_.GetHeaderLines());
    // ADD with REPLACE lets a line take the place of one with the same name, or join the request
    // when there is none. The result is not checked, so a refused line does not stop the send.
    winhttp::AddRequestHeaders(request_, lines,
                               winhttp::ADDREQ_FLAG_ADD | winhttp::ADDREQ_FLAG_REPLACE);
    // The body is measured as a C string, so it ends at its first zero byte; null sends no body.
    size_t length = body ? std::strlen(body) : 0;
    std::span<const char> data(body ? body : "", length);
    return winhttp::SendRequest(request_, OrEmpty(headers), data, static_cast<uint32_t>(length), 0);
}

bool CWinHttp::QueryContentLength(uint32_t& length) {
    unsigned long value = 0;
    if (!QueryNumber(request_, winhttp::QUERY_CONTENT_LENGTH, value))
        return false;
    length = static_cast<uint32_t>(value);
    return true;
}

int CWinHttp::QueryStatusCode() {
    unsigned long value = 0;
    // 0 stands for a status that could not be read. Callers test only for 404, so such a reply
    // goes on to its body.
    if (!QueryNumber(request_, winhttp::QUERY_STATUS_CODE, value))
        return 0;
    return static_cast<int>(value);
}

std::string CWinHttp::Request(const char* url, int type, const char* body, const char* headers) {
    std::wstring wideUrl = AnsiToWide(url ? url : "");
    std::wstring wideHeaders = headers ? AnsiToWide(headers) : std::wstring();
    return Request(wideUrl.c_str(), type, body, headers ? wideHeaders.c_str() : nullptr);
}

std::string CWinHttp::Request(const wchar_t* url, int type, const char* body,
                              const wchar_t* headers) {
    if (!OpenRequest(OrEmpty(url), type, body, headers))
        return std::string();
    status_ = QueryStatusCode();
    // The body of any other error status, such as 500, is returned like a normal answer.
    if (status_ == 404) {
        error_ = kHttpError_NotFound;
        return std::string();
    }
    std::string result;
    uint32_t count = 0;
    if (!winhttp::QueryDataAvailable(request_, count))
        return std::string();
    BodyEnd end = ReadBodyFrom(request_, count, [&](const char* data, uint32_t size) {
        result.append(data, size);
        return true;
    });
    // Only a whole body is an answer.
    if (end != BodyEnd::Complete)
        result.clear();
    return result;
}

bool CWinHttp::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
    if (!OpenRequest(OrEmpty(url), 0, nullptr, nullptr))
        return false;
    try {
        uint32_t length = 0;
        // Length and status are both checked before the file is opened, so a reply refused here
        // leaves an existing file untouched. The length comes first: a 404 without one ends as
        // kHttpError_ContentLength.
        if (!QueryContentLength(length))
            throw kHttpError_ContentLength;
        status_ = QueryStatusCode();
        if (status_ == 404)
            throw kHttpError_NotFound;
        std::string nativePath = pathconv::ToNative(OrEmpty(filePath));
        std::FILE* file = nativePath.empty() ? nullptr : std::fopen(nativePath.c_str(), "wb");
        if (!file)
            throw kHttpError_CreateFile;
        // The file takes its announced size at once, as the download will fill it.
        std::error_code ec;
        std::filesystem::resize_file(nativePath, length, ec);
        auto discard = [&] {
            std::fclose(file);
            std::remove(nativePath.c_str());
        };
        uint32_t count = 0;
        if (!winhttp::QueryDataAvailable(request_, count)) {
            discard();
            return false;
        }
        double total = 0;
        BodyEnd end = ReadBodyFrom(request_, count, [&](const char* data, uint32_t size) {
            // A short write stops the reading with BodyEnd::Stopped, and the file is then
            // discarded.
            if (std::fwrite(data, 1, size, file) != size)
                return false;
            total += size;
            if (callback_)
                callback_->OnDownloadState(callbackValue_, kHttpDownload_Progress,
                                           static_cast<double>(length), total);
            return true;
        });
        if (end != BodyEnd::Complete) {
            discard();
            return false;
        }
        // fclose writes out what is still buffered, so a full disk may show only here. The stream
        // is gone even on failure, which leaves only the removal to do.
        if (std::fclose(file) != 0) {
            std::remove(nativePath.c_str());
            return false;
        }
        return true;
    } catch (HttpInterfaceError error) {
        // The throws above come before the file is open, so there is nothing to close or remove.
        error_ = error;
        return false;
    }
}

bool CWinHttp::DownloadToMem(const wchar_t* url, void** buffer, int* size) {
    char* block = nullptr;
    try {
        // The catch below overwrites the error OpenRequest stored, so error_ ends as
        // kHttpError_Open whichever step failed.
        if (!OpenRequest(OrEmpty(url), 0, nullptr, nullptr))
            throw kHttpError_Open;
        uint32_t length = 0;
        if (!QueryContentLength(length))
            throw kHttpError_ContentLength;
        status_ = QueryStatusCode();
        if (status_ == 404)
            throw kHttpError_NotFound;
        uint32_t count = 0;
        if (!winhttp::QueryDataAvailable(request_, count))
            throw kHttpError_ContentLength;
        if (length > kHttpMaxMemoryBody)
            throw kHttpError_BodySize;
        // malloc(0) may return null, which would look like a failed allocation; one byte gives an
        // empty body a real block.
        block = static_cast<char*>(std::malloc(length ? length : 1));
        if (!block)
            throw kHttpError_BodySize;
        // Never exceeds `length`, so `length - received` cannot wrap: with 100 announced and 90
        // stored, a piece of 20 exceeds the 10 left and stops the read.
        uint32_t received = 0;
        BodyEnd end = ReadBodyFrom(request_, count, [&](const char* data, uint32_t n) {
            // More than was announced does not fit the block: that reply is refused.
            if (n > length - received)
                return false;
            std::memcpy(block + received, data, n);
            received += n;
            return true;
        });
        if (end != BodyEnd::Complete)
            throw kHttpError_Read;
        // Ownership of the malloc block passes to the caller here; with no `buffer` to receive it,
        // it is freed.
        if (buffer)
            *buffer = block;
        else
            std::free(block);
        if (size)
            *size = static_cast<int>(received);
        return true;
    } catch (HttpInterfaceError error) {
        // `block` is still null if the failure came before the allocation, which free accepts. The
        // caller's `buffer` and `size` targets are not written on failure.
        std::free(block);
        error_ = error;
        return false;
    }
}
