#include "platform/net/WinInet.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/HeaderLines.h"
#include "platform/net/HttpEngine.h"
#include "platform/os/Utf8.h"

namespace wininet {

namespace detail {

enum class Kind { Internet, Connect, Request };

struct Settings {
    std::string agent;
    netkit::Options options;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Internet : Object {
    Internet() : Object(Kind::Internet) {}
    Settings settings;
};

struct Connection : Object {
    Connection() : Object(Kind::Connect) {}
    Settings settings;  // the session's, as they stood at InternetConnect
    std::string host;
    uint16_t port = 0;
};

struct Request : Object {
    Request() : Object(Kind::Request) {}
    Settings settings;
    netkit::Endpoint endpoint;
    netkit::RequestSpec spec;
    bool received = false;      // the response header has arrived
    uint32_t pendingError = 0;  // a read failure held back behind bytes already delivered
    netkit::Transaction transaction;
};

}  // namespace detail

namespace {

using detail::Kind;

bool Fail(uint32_t error) {
    netkit::SetLastError(error);
    return false;
}

Handle FailHandle(uint32_t error) {
    netkit::SetLastError(error);
    return {};
}

uint32_t ErrorFor(netkit::Fault fault) {
    using netkit::Fault;
    switch (fault) {
        case Fault::None:
            return netkit::ERROR_SUCCESS;
        case Fault::InvalidArgument:
            return netkit::ERROR_INVALID_PARAMETER;
        case Fault::NameNotResolved:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case Fault::CannotConnect:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case Fault::Timeout:
            return ERROR_INTERNET_TIMEOUT;
        case Fault::ConnectionError:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case Fault::InvalidResponse:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case Fault::CertDate:
            return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case Fault::CertName:
            return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        case Fault::CertUntrusted:
            return ERROR_INTERNET_INVALID_CA;
        case Fault::SecureFailure:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case Fault::RedirectFailed:
            return ERROR_HTTP_REDIRECT_FAILED;
    }
    return ERROR_INTERNET_INTERNAL_ERROR;
}

template <class T>
T* As(const Handle& handle, Kind kind) {
    detail::Object* object = handle.get();
    if (!object) {
        netkit::SetLastError(netkit::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind != kind) {
        netkit::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(object);
}

std::string Narrow(std::wstring_view text) {
    return utf8::Encode(text);
}

bool ValidServerName(const std::string& host) {
    if (host.empty())
        return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
               std::string_view("/\\?#@").find(c) != std::string_view::npos;
    });
}

// A request target: percent-escape what may not stand on the request line.
std::string EscapeObjectName(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (bytes.empty() || bytes.front() != '/')
        out += '/';
    for (unsigned char c : bytes) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Handle Connect(const Handle& internet, std::string host, uint16_t port, bool hasCredentials,
               uint32_t service, uint32_t flags) {
    auto* s = As<detail::Internet>(internet, Kind::Internet);
    if (!s)
        return {};
    if (service != INTERNET_SERVICE_HTTP || flags != 0 || hasCredentials)
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    if (!ValidServerName(host))
        return FailHandle(ERROR_INTERNET_INVALID_URL);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto connection = std::make_unique<detail::Connection>();
    connection->settings = s->settings;
    connection->host = std::move(host);
    connection->port = port;
    return Handle(std::move(connection));
}

Handle OpenRequest(const Handle& connect, std::string method, std::string_view objectName,
                   std::string_view version, uint32_t flags) {
    auto* c = As<detail::Connection>(connect, Kind::Connect);
    if (!c)
        return {};
    if (!version.empty() && version != "HTTP/1.1")
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    if (flags & ~(INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE))
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    if (method.empty())
        method = "GET";
    if (!std::all_of(method.begin(), method.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        }))
        return FailHandle(netkit::ERROR_INVALID_PARAMETER);
    auto request = std::make_unique<detail::Request>();
    request->settings = c->settings;
    request->endpoint.host = c->host;
    request->endpoint.secure = (flags & INTERNET_FLAG_SECURE) != 0;
    request->endpoint.port = c->port ? c->port : (request->endpoint.secure ? 443 : 80);
    request->spec.verb = std::move(method);
    request->spec.target = EscapeObjectName(objectName);
    request->spec.userAgent = request->settings.agent;
    return Handle(std::move(request));
}

bool SendRequest(const Handle& request, std::string_view headers, std::span<const char> optional) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    netkit::RequestSpec spec = r->spec;
    std::vector<netkit::Header> extra;
    if (!netkit::ParseHeaderLines(headers, extra))
        return Fail(ERROR_HTTP_INVALID_HEADER);
    for (auto& line : extra)
        spec.headers.push_back(std::move(line));
    spec.body.assign(optional.begin(), optional.end());
    // A request may be sent again; what an earlier send received is gone either way.
    r->received = false;
    r->pendingError = 0;
    if (!r->transaction.Send(r->endpoint, std::move(spec), r->settings.options) ||
        !r->transaction.ReceiveHead())
        return Fail(ErrorFor(r->transaction.LastFault()));
    r->received = true;
    return true;
}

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
            value = head.Find("Content-Length");
            break;
        default:
            return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    if (!value)
        return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    text = std::move(*value);
    return true;
}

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

Handle::Handle() = default;
Handle::Handle(std::unique_ptr<detail::Object> object) : object_(std::move(object)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

bool InternetCloseHandle(Handle& handle) {
    if (!handle)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    handle = Handle();
    return true;
}

Handle InternetOpen(std::wstring_view agent, uint32_t accessType, std::wstring_view proxyName,
                    std::wstring_view proxyBypass, uint32_t flags) {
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
    std::vector<netkit::Header> lines;
    if (!netkit::ParseHeaderLines(headers, lines))
        return Fail(ERROR_HTTP_INVALID_HEADER);
    bool ok = true;
    for (auto& line : lines)
        ok = netkit::ApplyHeader(r->spec.headers, std::move(line), modifiers) && ok;
    return ok;
}

bool HttpSendRequest(const Handle& request, std::wstring_view headers,
                     std::span<const char> optional) {
    return SendRequest(request, Narrow(headers), optional);
}

bool HttpSendRequest(const Handle& request, std::string_view headers,
                     std::span<const char> optional) {
    return SendRequest(request, headers, optional);
}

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

bool InternetReadFile(const Handle& request, void* buffer, uint32_t numberOfBytesToRead,
                      uint32_t& numberOfBytesRead) {
    numberOfBytesRead = 0;
    detail::Request* r = ReceivedRequest(request);
    if (!r)
        return false;
    if (!buffer && numberOfBytesToRead > 0)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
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
        if (got == 0)
            break;
        numberOfBytesRead += static_cast<uint32_t>(got);
    }
    return true;
}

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
