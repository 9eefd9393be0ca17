#include "http/HttpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/StringConvert.h"
#include "platform/os/Utf8.h"
#include "platform/wire/Url.h"

namespace {

constexpr int kReceiveTimeoutMs = 10000;
// A body that brings less than 1 KiB a second over a receive time-out's span of waiting
// has stalled.
constexpr netkit::LowSpeedLimit kLowSpeed{1024, kReceiveTimeoutMs};
constexpr size_t kReceiveSize = 4096;
// A reply header longer than this is not one: the file download gives up on it rather
// than keep collecting.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// As many redirects as the WinHTTP client follows; the next one fails the download.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The decimal number at the start of `text`, 0 when it does not begin with a digit;
// saturates rather than wrap.
uint64_t LeadingNumber(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        if (value > (UINT64_MAX - 9) / 10)
            return UINT64_MAX;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// "HTTP/1.x NNN", then the end of the line or a space and the reason.
bool IsStatusLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    return line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && digit(7) && line[8] == ' ' &&
           digit(9) && digit(10) && digit(11) && (line.size() == 12 || line[12] == ' ');
}

// Where a redirect's Location leads from `path` on the host, as RFC 3986 resolves a
// reference: a new URL when it names a scheme or a host, else a new path on this host.
// A relative reference is taken against the current path, and "://" inside its path or
// query is data, not a scheme.
struct RedirectTarget {
    bool newUrl = false;
    std::wstring text;
};

RedirectTarget ResolveRedirect(const std::wstring& host, uint16_t port, const std::wstring& path,
                               const std::wstring& location) {
    std::string narrow = WideToAnsi(location);
    auto reference = wire::ParseReference(narrow);
    if (!reference ||
        (!reference->scheme.empty() && reference->scheme != "http" && reference->scheme != "https"))
        throw kHttpError_Open;
    if (!reference->scheme.empty() || reference->hasAuthority) {
        if (reference->scheme.empty())
            reference->scheme = "http";
        return {true, AnsiToWide(reference->ToString())};
    }
    // Behind an authority, so that a path that starts with "//" stays a path.
    wire::Url base = wire::ParseReference("http://h" + WideToAnsi(path)).value_or(wire::Url{});
    base.scheme = "http";
    base.hasAuthority = true;
    base.host = WideToAnsi(host);
    base.port = std::to_string(port);
    return {false, AnsiToWide(wire::Resolve(base, *reference).Target())};
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenTarget(const std::string& nativePath) {
    File file(nativePath.empty() ? nullptr : std::fopen(nativePath.c_str(), "wb+"));
    if (!file)
        throw kHttpError_CreateFile;
    return file;
}

// Removes the file at the path; a folder there is not the download's to remove.
void RemoveFile(const std::string& nativePath) {
    std::error_code ec;
    if (!nativePath.empty() && !std::filesystem::is_directory(nativePath, ec))
        std::remove(nativePath.c_str());
}

void Write(std::FILE* file, const char* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        throw kHttpError_WriteFile;
}

}  // namespace

CHttpSocket::CHttpSocket() : socket_(-1), timer_(kReceiveTimeoutMs, kLowSpeed) {}

CHttpSocket::~CHttpSocket() {
    CloseSocket();
}

std::wstring CHttpSocket::GetIpAddr() {
    return address_;
}

void CHttpSocket::CloseSocket() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

bool CHttpSocket::Connect(const std::string& host, uint16_t port) {
    try {
        // getaddrinfo rather than gethostbyname: the latter's static result is not safe
        // across threads.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list)
            throw kHttpError_HostLookup;
        in_addr address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        ::freeaddrinfo(list);
        const auto* b = reinterpret_cast<const unsigned char*>(&address);
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        address_ = AnsiToWide(text);

        CloseSocket();
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (socket_ < 0)
            throw kHttpError_Socket;
        timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &to.sin_addr);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw kHttpError_Connect;
        return true;
    } catch (HttpInterfaceError error) {
        error_ = error;
        return false;
    }
}

void CHttpSocket::SendRequest(const std::wstring& path) {
    // A space, CR LF or another control byte in the path would end the request line, or
    // start a header line of the URL's making: they go out percent-escaped. The fragment
    // is the client's alone and never goes out.
    std::string target = WideToAnsi(path);
    header_.SetPath(wire::EscapeTarget(target.substr(0, target.find('#'))));
    std::string text = header_.BuildRequest();
    std::string_view rest = text;
    while (!rest.empty()) {
        // MSG_NOSIGNAL: a peer that has gone must fail the send, not end the process.
        long sent = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw kHttpError_Send;
        rest.remove_prefix(static_cast<size_t>(sent));
    }
    timer_.StartHead();
}

long CHttpSocket::Receive(char* buffer, size_t size, bool askCancel) {
    for (;;) {
        if (askCancel && callback_ && callback_->IsCancelled())
            throw kHttpError_Cancelled;
        pollfd ready{socket_, POLLIN, 0};
        int rc = ::poll(&ready, 1, timer_.NextWait());
        if (rc < 0 && errno != EINTR)
            throw kHttpError_Socket;
        long n = 0;
        if (rc > 0) {
            n = ::recv(socket_, buffer, size, MSG_DONTWAIT);
            if (n == 0)
                return 0;
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                throw kHttpError_Socket;
        }
        // The receive time-out ends the download like any error, and so do the head's
        // deadline and a body below its lowest pace.
        bool again = false;
        if (!timer_.Count(n > 0 ? static_cast<size_t>(n) : 0, rc == 0, again))
            throw kHttpError_Socket;
        if (n > 0)
            return n;
    }
}

// The next request goes out on the same connection, so the redirect's own body must be
// read away first or it would be taken for the start of the next reply.
void CHttpSocket::SkipBody(const CHttpHeader& reply, size_t bytesAlreadyHere, bool askCancel) {
    uint64_t left = LeadingNumber(reply.GetHeader("Content-Length"));
    left -= std::min<uint64_t>(left, bytesAlreadyHere);
    char buffer[kReceiveSize];
    while (left > 0) {
        long n = Receive(buffer, static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer)),
                         askCancel);
        if (n == 0)
            return;  // the next receive meets the closed connection and ends the download
        left -= static_cast<uint64_t>(n);
    }
}

// A loop of redirects would otherwise never end; past the bound the reply counts as not
// obtained.
void CHttpSocket::CountRedirect(int& redirects) {
    if (++redirects > kMaxRedirects)
        throw kHttpError_Open;
}

bool CHttpSocket::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
    std::wstring current = url ? url : L"";
    std::string nativePath = pathconv::ToNative(filePath ? filePath : L"");
    int redirects = 0;
    for (;;) {
        Pass pass = DownloadFilePass(current, nativePath, redirects);
        if (pass == Pass::Redirected)
            continue;
        if (pass == Pass::Done)
            return true;
        // A failed download leaves nothing at the path, so that no caller takes a partial
        // body, or an earlier one, for this one. Only a URL refused at once leaves it as
        // it was.
        if (!(pass == Pass::Refused && redirects == 0))
            RemoveFile(nativePath);
        return false;
    }
}

// One URL: connect, send, receive. A redirect to a new URL comes back as Redirected with
// `url` replaced; one to a new path is followed here, on the same connection.
CHttpSocket::Pass CHttpSocket::DownloadFilePass(std::wstring& url, const std::string& nativePath,
                                                int& redirects) {
    std::wstring host, path;
    uint16_t port = 0;
    ParseUrl(url, host, path, port);
    if (IsHttpsUrl(url) || port == 443)
        return Pass::Refused;
    if (!Connect(WideToAnsi(host), port))
        return Pass::Failed;
    if (!host.empty())
        header_.SetHeader("Host", WideToAnsi(host));
    try {
        SendRequest(path);
        RemoveFile(nativePath);
        File file = OpenTarget(nativePath);

        std::vector<char> buffer(kReceiveSize);
        std::string head;  // header bytes until its end has arrived
        bool parsed = false;
        double length = 0;
        double total = 0;
        auto store = [&](const char* data, size_t size) {
            // Bytes past the announced length are not part of the body.
            size_t take =
                static_cast<size_t>(std::min<double>(static_cast<double>(size), length - total));
            Write(file.get(), data, take);
            total += static_cast<double>(take);
            if (callback_)
                callback_->OnDownloadState(callbackValue_, kHttpDownload_Progress, length, total);
            if (total < length)
                return false;
            if (callback_)
                callback_->OnDownloadState(callbackValue_, kHttpDownload_Finished, length, total);
            return true;
        };
        for (;;) {
            long n = Receive(buffer.data(), kReceiveSize, true);
            if (n == 0)
                return Pass::Failed;  // closed before the end: no code, no report
            if (parsed) {
                if (store(buffer.data(), static_cast<size_t>(n)))
                    return Pass::Done;
                continue;
            }
            // A header may come in several packets: it is collected until its end is here.
            head.append(buffer.data(), static_cast<size_t>(n));
            size_t end = head.find(kHeaderEnd);
            if (end == std::string::npos) {
                if (head.size() > kMaxHeaderBytes)
                    throw kHttpError_HeaderEnd;
                continue;
            }
            timer_.StartBody();
            // A reply that is not HTTP/1.x is not an answer at all.
            if (!IsStatusLine(head))
                throw kHttpError_Open;
            CHttpHeader reply;
            reply.ParseResponse(head.substr(0, end));
            status_ = reply.GetStatus();
            std::string rest = head.substr(end + kHeaderEnd.size());
            head.clear();
            if (status_ == 400)
                throw kHttpError_NotFound;
            if (status_ >= 301 && status_ <= 399) {
                CountRedirect(redirects);
                std::wstring location = AnsiToWide(reply.GetHeader("Location"));
                // Without a Location there is nowhere to go: the request line would be bad.
                if (location.empty())
                    throw kHttpError_Open;
                RedirectTarget next = ResolveRedirect(host, port, path, location);
                if (next.newUrl) {
                    CloseSocket();
                    url = next.text;
                    return Pass::Redirected;
                }
                SkipBody(reply, rest.size(), true);
                path = next.text;
                file.reset();
                file = OpenTarget(nativePath);
                SendRequest(path);
                total = 0;
                continue;
            }
            std::string lengthText = reply.GetHeader("Content-Length");
            if (lengthText.empty())
                throw kHttpError_ContentLength;
            length = static_cast<double>(LeadingNumber(lengthText));
            if (store(rest.data(), rest.size()))
                return Pass::Done;
            parsed = true;
        }
    } catch (HttpInterfaceError error) {
        error_ = error;
        if (callback_)
            callback_->OnDownloadState(callbackValue_, kHttpDownload_Failed, 0, 0);
        return Pass::Failed;
    }
}

bool CHttpSocket::DownloadToMem(const wchar_t* url, void** buffer, int* size) {
    std::wstring current = url ? url : L"";
    int redirects = 0;
    for (;;) {
        Pass pass = DownloadToMemPass(current, buffer, size, redirects);
        if (pass != Pass::Redirected)
            return pass == Pass::Done;
    }
}

CHttpSocket::Pass CHttpSocket::DownloadToMemPass(std::wstring& url, void** buffer, int* size,
                                                 int& redirects) {
    std::wstring host, path;
    uint16_t port = 0;
    ParseUrl(url, host, path, port);
    if (IsHttpsUrl(url) || port == 443)
        return Pass::Refused;
    char* block = nullptr;
    try {
        if (!Connect(WideToAnsi(host), port))
            throw kHttpError_Open;
        if (!host.empty())
            header_.SetHeader("Host", WideToAnsi(host));
        SendRequest(path);

        std::vector<char> packet(kReceiveSize);
        bool parsed = false;
        uint32_t length = 0;
        uint32_t count = 0;
        auto store = [&](const char* data, size_t n) {
            // The block holds exactly the announced length; nothing goes past its end.
            size_t take = std::min<size_t>(n, length - count);
            std::memcpy(block + count, data, take);
            count += static_cast<uint32_t>(take);
            return count >= length;
        };
        for (;;) {
            long n = Receive(packet.data(), kReceiveSize, false);
            if (n == 0) {
                std::free(block);  // closed before the end: no code
                return Pass::Failed;
            }
            if (parsed) {
                if (store(packet.data(), static_cast<size_t>(n)))
                    break;
                continue;
            }
            std::string_view bytes(packet.data(), static_cast<size_t>(n));
            size_t end = bytes.find(kHeaderEnd);
            // This download takes the whole header from the first packet or not at all.
            if (end == std::string_view::npos)
                throw kHttpError_HeaderEnd;
            timer_.StartBody();
            if (!IsStatusLine(bytes))
                throw kHttpError_Open;
            CHttpHeader reply;
            reply.ParseResponse(std::string(bytes.substr(0, end)));
            status_ = reply.GetStatus();
            std::string_view rest = bytes.substr(end + kHeaderEnd.size());
            if (status_ == 400)
                throw kHttpError_NotFound;
            if (status_ >= 301 && status_ <= 399) {
                CountRedirect(redirects);
                std::wstring location = AnsiToWide(reply.GetHeader("Location"));
                if (location.empty())
                    throw kHttpError_Open;
                RedirectTarget next = ResolveRedirect(host, port, path, location);
                if (next.newUrl) {
                    CloseSocket();
                    url = next.text;
                    return Pass::Redirected;
                }
                SkipBody(reply, rest.size(), false);
                path = next.text;
                SendRequest(path);
                count = 0;
                continue;
            }
            uint64_t announced = LeadingNumber(reply.GetHeader("Content-Length"));
            length = static_cast<uint32_t>(std::min<uint64_t>(announced, 0xffffffffu));
            if (size)
                *size = static_cast<int>(std::min<uint64_t>(announced, 0x7fffffff));
            if (length < 1 || length > kHttpMaxMemoryBody)
                throw kHttpError_BodySize;
            block = static_cast<char*>(std::malloc(length));
            if (!block)
                throw kHttpError_BodySize;
            if (store(rest.data(), rest.size()))
                break;
            parsed = true;
        }
        if (buffer)
            *buffer = block;
        else
            std::free(block);
        return Pass::Done;
    } catch (HttpInterfaceError error) {
        error_ = error;
        std::free(block);
        if (buffer)
            *buffer = nullptr;
        if (size)
            *size = 0;
        return Pass::Failed;
    }
}
