#include "platform/net/WinInet.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/KitCore.h"
#include "platform/os/Utf8.h"

namespace wininet {

namespace detail {

using Internet = netkit::kit::Session;
using Connection = netkit::kit::Connection;

// Adds this API's per-request state to the kit's request. SendRequest resets both fields before
// each new exchange, so nothing from an earlier response carries over.
struct Request : netkit::kit::Request {
    bool received = false;      // the response header has arrived
    uint32_t pendingError = 0;  // a read failure held back behind bytes already delivered
};

}  // namespace detail

namespace {

using netkit::kit::Fail;
using netkit::kit::Kind;

// The kit's functions take this table as a parameter, so shared code can report failures in
// WinINet numbers.
constexpr netkit::kit::Errors kErrors{
    .incorrectHandleType = ERROR_INTERNET_INCORRECT_HANDLE_TYPE,
    .invalidUrl = ERROR_INTERNET_INVALID_URL,
    .invalidHeader = ERROR_HTTP_INVALID_HEADER,
    .internalError = ERROR_INTERNET_INTERNAL_ERROR,
    .nameNotResolved = ERROR_INTERNET_NAME_NOT_RESOLVED,
    .cannotConnect = ERROR_INTERNET_CANNOT_CONNECT,
    .timeout = ERROR_INTERNET_TIMEOUT,
    .connectionError = ERROR_INTERNET_CONNECTION_ABORTED,
    .invalidResponse = ERROR_HTTP_INVALID_SERVER_RESPONSE,
    .certDate = ERROR_INTERNET_SEC_CERT_DATE_INVALID,
    .certName = ERROR_INTERNET_SEC_CERT_CN_INVALID,
    .certUntrusted = ERROR_INTERNET_INVALID_CA,
    .secureFailure = ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
    .redirectFailed = ERROR_HTTP_REDIRECT_FAILED,
};

Handle FailHandle(uint32_t error) {
    netkit::SetLastError(error);
    return {};
}

uint32_t ErrorFor(netkit::Fault fault) {
    return netkit::kit::ErrorFor(fault, kErrors);
}

// The expected kind is checked before the typed pointer is used. Callers return at once on null
// without setting an error, so they rely on the kit having recorded one.
template <class T>
T* As(const Handle& handle, Kind kind) {
    return netkit::kit::As<T>(handle, kind, kErrors);
}

std::string Narrow(std::wstring_view text) {
    return utf8::Encode(text);
}

Handle Connect(const Handle& internet, std::string host, uint16_t port, bool hasCredentials,
               uint32_t service, uint32_t flags) {
    auto* s = As<detail::Internet>(internet, Kind::Session);
    if (!s)
        return {};
    // HTTP is the one service accepted. The handle check comes first, so a bad handle is reported
    // ahead of a bad parameter.
    if (service != INTERNET_SERVICE_HTTP || flags != 0 || hasCredentials)
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    return Handle(netkit::kit::NewConnection(*s, std::move(host), port, kErrors));
}

Handle OpenRequest(const Handle& connect, std::string method, std::string_view objectName,
                   std::string_view version, uint32_t flags) {
    auto* c = As<detail::Connection>(connect, Kind::Connect);
    if (!c)
        return {};
    if (!version.empty() && version != "HTTP/1.1")
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    // Any bit left after masking out the two known flags refuses the call: 0x00800100 leaves 0x100
    // and fails, while 0x80800000 leaves 0 and passes.
    if (flags & ~(INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE))
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    auto request = std::make_unique<detail::Request>();
    if (!netkit::kit::OpenOn(*request, *c, std::move(method), objectName,
                             (flags & INTERNET_FLAG_SECURE) != 0))
        return {};
    return Handle(std::move(request));
}

// Runs the whole exchange up to the response header; the body stays unread until InternetReadFile
// asks for it.
bool SendRequest(const Handle& request, std::string_view headers, std::span<const char> optional) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    // The plan is built before the state below is reset, so headers or a body refused here leave
    // `received` as it was.
    netkit::RequestPlan plan;
    if (!netkit::kit::Outgoing(*r, headers, optional, plan, kErrors))
        return false;
    // A request may be sent again; what an earlier send received is gone either way.
    r->received = false;
    r->pendingError = 0;
    // The order matters: ReceiveHead runs only if Send succeeded, and LastFault then describes
    // whichever step failed. On failure `received` stays false, so later queries and reads are
    // refused.
    if (!r->transaction.Send(r->endpoint, std::move(plan), r->settings.options) ||
        !r->transaction.ReceiveHead())
        return Fail(ErrorFor(r->transaction.LastFault()));
    r->received = true;
    return true;
}

// Gate for everything that reads a response. Null means either a bad handle or a request without a
// received header; the error is set in both cases.
detail::Request* ReceivedRequest(const Handle& request) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (r && !r->received) {
        netkit::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return nullptr;
    }
    return r;
}

// The text of one information level of the response, or false with the last error set.
bool QueryText(const Handle& request, uint32_t infoLevel, std::string& text) {
    detail::Request* r = ReceivedRequest(request);
    if (!r)
        return false;
    const netkit::ResponseHead& head = r->transaction.Head();
    std::optional<std::string> value;
    switch (infoLevel) {
        case HTTP_QUERY_STATUS_CODE:
            value = std::to_string(head.status);
            break;
        case HTTP_QUERY_CONTENT_LENGTH:
            if (const std::string* v = head.Find("Content-Length"))
                value = *v;
            break;
        default:
            return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    if (!value)
        return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    text = std::move(*value);
    return true;
}

// `length` has two meanings: characters written without the terminator on success, room needed
// with it on failure. For "200", a buffer of 3 fails with `length` 4, and a buffer of 4 succeeds
// with `length` 3. An empty buffer always fails, which lets a caller ask for the size first.
template <class Char, class Text>
bool CopyOut(const Text& text, std::span<Char> buffer, uint32_t& length) {
    if (text.size() + 1 > buffer.size()) {
        length = static_cast<uint32_t>(text.size() + 1);
        return Fail(netkit::ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = Char();
    length = static_cast<uint32_t>(text.size());
    return true;
}

}  // namespace

bool InternetCloseHandle(Handle& handle) {
    return netkit::kit::Close(handle);
}

Handle InternetOpen(std::wstring_view agent, uint32_t accessType, std::wstring_view proxyName,
                    std::wstring_view proxyBypass, uint32_t flags) {
    // Neither access type below takes a named proxy, so a proxy name or bypass list is refused
    // rather than ignored.
    if (flags != 0 || !proxyName.empty() || !proxyBypass.empty())
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    auto internet = std::make_unique<detail::Internet>();
    internet->settings.agent = Narrow(agent);
    switch (accessType) {
        case INTERNET_OPEN_TYPE_PRECONFIG:
            internet->settings.options.proxy.mode = netkit::ProxySetting::Mode::Environment;
            break;
        case INTERNET_OPEN_TYPE_DIRECT:
            internet->settings.options.proxy.mode = netkit::ProxySetting::Mode::Direct;
            break;
        default:
            return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    }
    return Handle(std::move(internet));
}

// Credentials are only tested for being empty and go no further. The unnamed context value is
// ignored.
Handle InternetConnect(const Handle& internet, std::wstring_view serverName, uint16_t port,
                       std::wstring_view userName, std::wstring_view password, uint32_t service,
                       uint32_t flags, uintptr_t) {
    return Connect(internet, Narrow(serverName), port, !userName.empty() || !password.empty(),
                   service, flags);
}

Handle InternetConnect(const Handle& internet, std::string_view serverName, uint16_t port,
                       std::string_view userName, std::string_view password, uint32_t service,
                       uint32_t flags, uintptr_t) {
    return Connect(internet, std::string(serverName), port, !userName.empty() || !password.empty(),
                   service, flags);
}

Handle HttpOpenRequest(const Handle& connect, std::wstring_view verb, std::wstring_view objectName,
                       std::wstring_view version, uint32_t flags, uintptr_t) {
    return OpenRequest(connect, Narrow(verb), Narrow(objectName), Narrow(version), flags);
}

Handle HttpOpenRequest(const Handle& connect, std::string_view verb, std::string_view objectName,
                       std::string_view version, uint32_t flags, uintptr_t) {
    return OpenRequest(connect, std::string(verb), objectName, version, flags);
}

bool HttpAddRequestHeaders(const Handle& request, std::string_view headers, uint32_t modifiers) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    return netkit::kit::AddHeaders(*r, headers, modifiers, kErrors);
}

bool HttpSendRequest(const Handle& request, std::wstring_view headers,
                     std::span<const char> optional) {
    return SendRequest(request, Narrow(headers), optional);
}

bool HttpSendRequest(const Handle& request, std::string_view headers,
                     std::span<const char> optional) {
    return SendRequest(request, headers, optional);
}

// Room and `length` count wchar_t elements after decoding, not bytes, so they can differ from the
// narrow overload's for the same header.
bool HttpQueryInfo(const Handle& request, uint32_t infoLevel, std::span<wchar_t> buffer,
                   uint32_t& length) {
    std::string text;
    if (!QueryText(request, infoLevel, text))
        return false;
    // Header bytes are not always UTF-8; escaping keeps every byte.
    return CopyOut(utf8::Decode(text, true), buffer, length);
}

bool HttpQueryInfo(const Handle& request, uint32_t infoLevel, std::span<char> buffer,
                   uint32_t& length) {
    std::string text;
    if (!QueryText(request, infoLevel, text))
        return false;
    return CopyOut(text, buffer, length);
}

// Loops because one engine read may return less than asked. Asked for 100 bytes, with reads of 60,
// 25 and 0, it returns true with 85. If the third read fails instead, it still returns true with
// 85, and the next call reports the error.
bool InternetReadFile(const Handle& request, void* buffer, uint32_t numberOfBytesToRead,
                      uint32_t& numberOfBytesRead) {
    numberOfBytesRead = 0;
    detail::Request* r = ReceivedRequest(request);
    if (!r)
        return false;
    if (!buffer && numberOfBytesToRead > 0)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    // The held error is not cleared here, so each further read fails the same way until the
    // request is sent again.
    if (r->pendingError != 0)
        return Fail(r->pendingError);
    char* out = static_cast<char*>(buffer);
    while (numberOfBytesRead < numberOfBytesToRead) {
        size_t got = 0;
        if (!r->transaction.Read(out + numberOfBytesRead, numberOfBytesToRead - numberOfBytesRead,
                                 got)) {
            uint32_t error = ErrorFor(r->transaction.LastFault());
            if (numberOfBytesRead == 0)
                return Fail(error);
            // The bytes that did arrive are the caller's; the failure comes with the next call.
            r->pendingError = error;
            return true;
        }
        // A successful read of 0 bytes marks the end of the body.
        if (got == 0)
            break;
        numberOfBytesRead += static_cast<uint32_t>(got);
    }
    return true;
}

// Fails only on a null pointer or a nonzero `reserved`. The result is 0x02, or 0x06 with a proxy
// configured.
bool InternetGetConnectedState(uint32_t* flags, uint32_t reserved) {
    if (!flags || reserved != 0) {
        netkit::SetLastError(netkit::ERROR_INVALID_PARAMETER);
        return false;
    }
    *flags =
        INTERNET_CONNECTION_LAN | (netkit::IsProxyConfigured() ? INTERNET_CONNECTION_PROXY : 0);
    return true;
}

}  // namespace wininet
