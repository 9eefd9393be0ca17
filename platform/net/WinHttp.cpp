#include "platform/net/WinHttp.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/net/HttpEngine.h"
#include "platform/os/Utf8.h"

namespace winhttp {

namespace detail {

enum class Kind { Session, Connect, Request };

struct Settings {
    std::string agent;
    netkit::Options options;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Session : Object {
    Session() : Object(Kind::Session) {}
    Settings settings;
};

struct Connection : Object {
    Connection() : Object(Kind::Connect) {}
    Settings settings;  // the session's, as they stood at Connect
    std::string host;
    uint16_t port = 0;
};

struct Request : Object {
    Request() : Object(Kind::Request) {}
    enum class State { Opened, Sent, Received };
    Settings settings;
    netkit::Endpoint endpoint;
    netkit::RequestSpec spec;
    State state = State::Opened;
    netkit::Transaction transaction;
};

}  // namespace detail

namespace {

using detail::Kind;

bool Fail(uint32_t error) {
    netkit::SetLastError(error);
    return false;
}

uint32_t ErrorFor(netkit::Fault fault) {
    using netkit::Fault;
    switch (fault) {
        case Fault::None:
            return netkit::ERROR_SUCCESS;
        case Fault::InvalidArgument:
            return netkit::ERROR_INVALID_PARAMETER;
        case Fault::NameNotResolved:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case Fault::CannotConnect:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case Fault::Timeout:
            return ERROR_WINHTTP_TIMEOUT;
        case Fault::ConnectionError:
            return ERROR_WINHTTP_CONNECTION_ERROR;
        case Fault::InvalidResponse:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case Fault::CertDate:
        case Fault::CertName:
        case Fault::CertUntrusted:
        case Fault::SecureFailure:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case Fault::RedirectFailed:
            return ERROR_WINHTTP_REDIRECT_FAILED;
    }
    return ERROR_WINHTTP_INTERNAL_ERROR;
}

template <class T>
T* As(const Handle& handle, Kind kind) {
    detail::Object* object = handle.get();
    if (!object) {
        netkit::SetLastError(netkit::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind != kind) {
        netkit::SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(object);
}

int Timeout(int ms) {
    return ms == -1 ? 0 : ms;
}

std::string Narrow(std::wstring_view text) {
    return utf8::Encode(text);
}

// Splits header text into lines of "Name: value"; false when a line is not one.
bool ParseHeaderLines(std::wstring_view text, std::vector<netkit::Header>& out) {
    std::string bytes = Narrow(text);
    size_t pos = 0;
    while (pos <= bytes.size()) {
        size_t end = bytes.find('\n', pos);
        std::string line = bytes.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? bytes.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || line.find('\r') != std::string::npos ||
            line.find('\0') != std::string::npos)
            return false;
        std::string name = line.substr(0, colon);
        for (char c : name)
            if (c <= ' ' || c >= 0x7f ||
                std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
                return false;
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
            ++v;
        std::string value = line.substr(v);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

void ApplyHeader(std::vector<netkit::Header>& headers, netkit::Header header, uint32_t modifiers,
                 bool& ok) {
    auto same = [&](const netkit::Header& h) { return netkit::NameEquals(h.first, header.first); };
    bool exists = std::any_of(headers.begin(), headers.end(), same);
    if (modifiers & ADDREQ_FLAG_REPLACE) {
        if (!exists && !(modifiers & ADDREQ_FLAG_ADD)) {
            ok = false;
            netkit::SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
            return;
        }
        auto it = std::find_if(headers.begin(), headers.end(), same);
        if (it != headers.end()) {
            if (header.second.empty())
                headers.erase(it);  // an empty value removes the line
            else
                it->second = std::move(header.second);
            return;
        }
        if (!header.second.empty())
            headers.push_back(std::move(header));
        return;
    }
    if ((modifiers & ADDREQ_FLAG_ADD_IF_NEW) && exists) {
        ok = false;
        netkit::SetLastError(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
        return;
    }
    headers.push_back(std::move(header));
}

// A request target: percent-escape what may not stand on the request line.
std::string EscapeObjectName(std::wstring_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string bytes = Narrow(name);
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

bool ValidServerName(const std::string& host) {
    if (host.empty())
        return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
               std::string_view("/\\?#@").find(c) != std::string_view::npos;
    });
}

}  // namespace

Handle::Handle() = default;
Handle::Handle(std::unique_ptr<detail::Object> object) : object_(std::move(object)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

bool CloseHandle(Handle& handle) {
    if (!handle)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    handle = Handle();
    return true;
}

Handle Open(std::wstring_view agent, uint32_t accessType, std::wstring_view proxyName,
            std::wstring_view proxyBypass, uint32_t flags) {
    if (flags != 0) {
        Fail(netkit::ERROR_INVALID_PARAMETER);
        return {};
    }
    auto session = std::make_unique<detail::Session>();
    session->settings.agent = Narrow(agent);
    auto& proxy = session->settings.options.proxy;
    switch (accessType) {
        case ACCESS_TYPE_DEFAULT_PROXY:
            proxy.mode = netkit::ProxySetting::Mode::Environment;
            break;
        case ACCESS_TYPE_NO_PROXY:
            proxy.mode = netkit::ProxySetting::Mode::Direct;
            break;
        case ACCESS_TYPE_NAMED_PROXY:
            if (proxyName.empty()) {
                Fail(netkit::ERROR_INVALID_PARAMETER);
                return {};
            }
            proxy.mode = netkit::ProxySetting::Mode::Named;
            proxy.named = Narrow(proxyName);
            proxy.bypass = Narrow(proxyBypass);
            std::replace(proxy.bypass.begin(), proxy.bypass.end(), ';', ',');
            break;
        default:
            Fail(netkit::ERROR_INVALID_PARAMETER);
            return {};
    }
    return Handle(std::move(session));
}

bool SetTimeouts(const Handle& handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                 int receiveTimeout) {
    (void)resolveTimeout;  // name resolution is not bounded
    if (!handle)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    netkit::Timeouts t{Timeout(connectTimeout), Timeout(sendTimeout), Timeout(receiveTimeout)};
    detail::Object* object = handle.get();
    if (object->kind == Kind::Session)
        static_cast<detail::Session*>(object)->settings.options.timeouts = t;
    else if (object->kind == Kind::Request)
        static_cast<detail::Request*>(object)->settings.options.timeouts = t;
    else
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return true;
}

bool SetOption(const Handle& handle, uint32_t option, uint32_t value) {
    detail::Object* object = handle.get();
    if (!object)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    detail::Settings* settings = nullptr;
    if (object->kind == Kind::Session)
        settings = &static_cast<detail::Session*>(object)->settings;
    else if (object->kind == Kind::Request)
        settings = &static_cast<detail::Request*>(object)->settings;
    else
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    switch (option) {
        case OPTION_REDIRECT_POLICY:
            if (value > OPTION_REDIRECT_POLICY_ALWAYS)
                return Fail(netkit::ERROR_INVALID_PARAMETER);
            settings->options.followRedirects = value != OPTION_REDIRECT_POLICY_NEVER;
            return true;
        case OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
            settings->options.maxRedirects = static_cast<int>(std::min<uint32_t>(value, 1000));
            return true;
        default:
            return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

Handle Connect(const Handle& session, std::wstring_view serverName, uint16_t port,
               uint32_t reserved) {
    auto* s = As<detail::Session>(session, Kind::Session);
    if (!s)
        return {};
    std::string host = Narrow(serverName);
    if (reserved != 0 || !ValidServerName(host)) {
        Fail(ERROR_WINHTTP_INVALID_URL);
        return {};
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto connection = std::make_unique<detail::Connection>();
    connection->settings = s->settings;
    connection->host = host;
    connection->port = port;
    return Handle(std::move(connection));
}

Handle OpenRequest(const Handle& connect, std::wstring_view verb, std::wstring_view objectName,
                   std::wstring_view version, std::wstring_view referrer,
                   std::initializer_list<std::wstring_view> acceptTypes, uint32_t flags) {
    auto* c = As<detail::Connection>(connect, Kind::Connect);
    if (!c)
        return {};
    if (!version.empty() && version != L"HTTP/1.1") {
        Fail(netkit::ERROR_INVALID_PARAMETER);
        return {};
    }
    std::string method = verb.empty() ? "GET" : Narrow(verb);
    if (!std::all_of(method.begin(), method.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        })) {
        Fail(netkit::ERROR_INVALID_PARAMETER);
        return {};
    }
    auto request = std::make_unique<detail::Request>();
    request->settings = c->settings;
    request->endpoint.host = c->host;
    request->endpoint.secure = (flags & FLAG_SECURE) != 0;
    request->endpoint.port = c->port ? c->port : (request->endpoint.secure ? 443 : 80);
    request->spec.verb = method;
    request->spec.target = EscapeObjectName(objectName);
    request->spec.userAgent = request->settings.agent;
    for (std::wstring_view type : acceptTypes)
        if (!type.empty())
            request->spec.headers.emplace_back("Accept", Narrow(type));
    if (!referrer.empty())
        request->spec.headers.emplace_back("Referer", Narrow(referrer));
    for (const auto& [name, value] : request->spec.headers)
        if (value.find_first_of("\r\n") != std::string::npos) {
            Fail(ERROR_WINHTTP_INVALID_HEADER);
            return {};
        }
    return Handle(std::move(request));
}

bool AddRequestHeaders(const Handle& request, std::wstring_view headers, uint32_t modifiers) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (r->state != detail::Request::State::Opened)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    std::vector<netkit::Header> lines;
    if (!ParseHeaderLines(headers, lines))
        return Fail(ERROR_WINHTTP_INVALID_HEADER);
    bool ok = true;
    for (auto& line : lines)
        ApplyHeader(r->spec.headers, std::move(line), modifiers, ok);
    return ok;
}

bool SendRequest(const Handle& request, std::wstring_view headers, std::span<const char> optional,
                 uint32_t totalLength, uintptr_t context) {
    (void)context;
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (totalLength != optional.size())
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    netkit::RequestSpec spec = r->spec;
    std::vector<netkit::Header> extra;
    if (!ParseHeaderLines(headers, extra))
        return Fail(ERROR_WINHTTP_INVALID_HEADER);
    for (auto& line : extra)
        spec.headers.push_back(std::move(line));
    spec.body.assign(optional.begin(), optional.end());
    r->state = detail::Request::State::Sent;
    if (!r->transaction.Send(r->endpoint, std::move(spec), r->settings.options)) {
        r->state = detail::Request::State::Opened;
        return Fail(ErrorFor(r->transaction.LastFault()));
    }
    return true;
}

bool ReceiveResponse(const Handle& request, void* reserved) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (reserved)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    if (r->state != detail::Request::State::Sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!r->transaction.ReceiveHead())
        return Fail(ErrorFor(r->transaction.LastFault()));
    r->state = detail::Request::State::Received;
    return true;
}

bool QueryHeaders(const Handle& request, uint32_t infoLevel, std::wstring& value) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (infoLevel & QUERY_FLAG_NUMBER)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    if (r->state != detail::Request::State::Received)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const netkit::ResponseHead& head = r->transaction.Head();
    std::optional<std::string> text;
    switch (infoLevel) {
        case QUERY_STATUS_CODE:
            text = std::to_string(head.status);
            break;
        case QUERY_STATUS_TEXT:
            text = head.reason;
            break;
        case QUERY_VERSION:
            text = head.version;
            break;
        case QUERY_RAW_HEADERS_CRLF:
            text = head.raw;
            break;
        case QUERY_CONTENT_LENGTH:
            text = head.Find("Content-Length");
            break;
        case QUERY_CONTENT_TYPE:
            text = head.Find("Content-Type");
            break;
        case QUERY_LOCATION:
            text = head.Find("Location");
            break;
        default:
            return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    if (!text)
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    // Header bytes are not always UTF-8; escaping keeps every byte.
    value = utf8::Decode(*text, true);
    return true;
}

bool QueryHeaders(const Handle& request, uint32_t infoLevel, uint32_t& number) {
    if (!(infoLevel & QUERY_FLAG_NUMBER))
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    std::wstring text;
    if (!QueryHeaders(request, infoLevel & ~QUERY_FLAG_NUMBER, text))
        return false;
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    unsigned long long v = std::stoull(text);
    if (v > UINT32_MAX)
        return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    number = static_cast<uint32_t>(v);
    return true;
}

bool QueryDataAvailable(const Handle& request, uint32_t& numberOfBytesAvailable) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (r->state != detail::Request::State::Received)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    size_t available = 0;
    if (!r->transaction.QueryAvailable(available))
        return Fail(ErrorFor(r->transaction.LastFault()));
    numberOfBytesAvailable = static_cast<uint32_t>(std::min<size_t>(available, UINT32_MAX));
    return true;
}

bool ReadData(const Handle& request, void* buffer, uint32_t numberOfBytesToRead,
              uint32_t& numberOfBytesRead) {
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    if (r->state != detail::Request::State::Received)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!buffer && numberOfBytesToRead > 0)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    size_t got = 0;
    if (!r->transaction.Read(static_cast<char*>(buffer), numberOfBytesToRead, got))
        return Fail(ErrorFor(r->transaction.LastFault()));
    numberOfBytesRead = static_cast<uint32_t>(got);
    return true;
}

}  // namespace winhttp
