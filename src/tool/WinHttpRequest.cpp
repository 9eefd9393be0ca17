#include "tool/WinHttpRequest.h"

#include <cstdio>
#include <cstring>

#include "common/Log.h"
#include "platform/os/Utf8.h"

namespace {

constexpr size_t kFileChunk = 4096;
constexpr size_t kStringBuffer = 2048;
constexpr size_t kFileWriteBuffer = 256 * 1024;

// Call it directly after the failing API: the error code is read here, and another call in between
// could replace it.
void Report(const char* api, const char* caller) {
    ShowApiError(api, winhttp::GetLastError(), msgtable::GetModule("wininet.dll"), caller);
}

}  // namespace

CWinHttpRequest::CWinHttpRequest() = default;

CWinHttpRequest::~CWinHttpRequest() {
    CloseHandles();
}

const char* CWinHttpRequest::GetName() {
    return "WinHttp";
}

void CWinHttpRequest::CloseHandles() {
    // Children go first: the request, then its connection, then the session. An opening sequence
    // that stopped early may leave later handles unopened, hence the tests.
    if (request_)
        winhttp::CloseHandle(request_);
    if (connect_)
        winhttp::CloseHandle(connect_);
    if (session_)
        winhttp::CloseHandle(session_);
}

bool CWinHttpRequest::OpenSession() {
    uint32_t access =
        IsUseProxyConnect() ? winhttp::ACCESS_TYPE_DEFAULT_PROXY : winhttp::ACCESS_TYPE_NO_PROXY;
    session_ = winhttp::Open(L"", access, L"", L"", 0);
    if (!session_) {
        Report("WinHttpOpen", "CWinHttpRequest::OpenSession");
        return false;
    }
    return true;
}

bool CWinHttpRequest::ConnectSession(bool secure) {
    // A port named in the URL serves both attempts of OpenUrl: with 8080 the secure and the plain
    // one both go there, with none they go to 443 and then 80.
    uint16_t port = port_ ? port_ : (secure ? 443 : 80);
    connect_ = winhttp::Connect(session_, host_, port, 0);
    if (!connect_) {
        Report("WinHttpConnect", "CWinHttpRequest::ConnectSession");
        return false;
    }
    return true;
}

bool CWinHttpRequest::OpenRequest(bool secure) {
    uint32_t flags = secure ? winhttp::FLAG_SECURE | winhttp::FLAG_REFRESH : winhttp::FLAG_REFRESH;
    request_ = winhttp::OpenRequest(connect_, verb_, path_, L"HTTP/1.1", L"", {L"*/*"}, flags);
    if (!request_) {
        Report("WinHttpOpenRequest", "CWinHttpRequest::OpenRequest");
        return false;
    }
    return true;
}

bool CWinHttpRequest::SendRequest() {
    if (!extraHeaders_.empty() &&
        !winhttp::AddRequestHeaders(request_, extraHeaders_, winhttp::ADDREQ_FLAG_ADD)) {
        Report("WinHttpAddRequestHeaders", "CWinHttpRequest::SendRequest");
        return false;
    }
    if (!winhttp::SendRequest(request_, L"", {}, 0, 0)) {
        Report("WinHttpSendRequest", "CWinHttpRequest::SendRequest");
        return false;
    }
    // Success means that a reply has arrived, whatever its status code.
    if (!winhttp::ReceiveResponse(request_, nullptr)) {
        Report("WinHttpReceiveResponse", "CWinHttpRequest::SendRequest");
        return false;
    }
    return true;
}

bool CWinHttpRequest::GetUrlFileSize(uint32_t* size) {
    if (!request_)
        return false;
    uint32_t length = 0;
    if (!winhttp::QueryHeaders(request_, winhttp::QUERY_CONTENT_LENGTH | winhttp::QUERY_FLAG_NUMBER,
                               length)) {
        Report("WinHttpQueryHeaders", "CWinHttpRequest::GetUrlFileSize");
        return false;
    }
    if (size)
        *size = length;
    return true;
}

int CWinHttpRequest::HttpRead(void* buffer, uint32_t length) {
    uint32_t read = 0;
    if (!winhttp::ReadData(request_, buffer, length, read)) {
        Report("WinHttpReadData", "CWinHttpRequest::HttpRead");
        return -1;
    }
    // 0 marks the end of the body, so a caller must tell it from the -1 of a failed read.
    return static_cast<int>(read);
}

bool CWinHttpRequest::AnnouncesMoreThan(uint64_t maxBytes) {
    if (maxBytes >= UINT32_MAX)
        return false;
    uint32_t length = 0;
    // A reply without a length is held to the bound as its bytes come.
    return winhttp::QueryHeaders(
               request_, winhttp::QUERY_CONTENT_LENGTH | winhttp::QUERY_FLAG_NUMBER, length) &&
           length > maxBytes;
}

bool CWinHttpRequest::DownloadToFile(const std::wstring& path, uint64_t maxBytes) {
    if (AnnouncesMoreThan(maxBytes))
        return false;
    std::string native = pathconv::ToNative(path);
    std::FILE* file = native.empty() ? nullptr : std::fopen(native.c_str(), "wb");
    if (!file)
        return false;
    // Reads stay at 4096 bytes; the file takes them in larger writes.
    std::setvbuf(file, nullptr, _IOFBF, kFileWriteBuffer);
    char buffer[kFileChunk];
    bool ok = false;
    uint64_t written = 0;
    for (;;) {
        uint32_t read = 0;
        if (!winhttp::ReadData(request_, buffer, sizeof buffer, read))
            break;
        if (read == 0) {
            ok = true;
            break;
        }
        written += read;
        if (written > maxBytes || std::fwrite(buffer, 1, read, file) != read)
            break;
    }
    // Bytes still in the stream's buffer are written at close; losing them is a failed
    // write like any other.
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

std::string CWinHttpRequest::ReadAllData(size_t maxBytes) {
    if (AnnouncesMoreThan(maxBytes))
        return {};
    std::string data;
    char buffer[kStringBuffer];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        uint32_t read = 0;
        // Part of a body cannot be told from the whole by the caller: a failed read, or a
        // body past the bound, gives nothing.
        if (!winhttp::ReadData(request_, buffer, sizeof buffer - 1, read))
            return {};
        if (read == 0)
            return data;
        if (read > maxBytes - data.size())
            return {};
        data.append(buffer, read);
    }
}
