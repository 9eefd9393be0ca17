#include "platform/net/WinHttp.h"

#include <algorithm>
#include <vector>

#include "platform/net/KitCore.h"
#include "platform/os/Utf8.h"

namespace winhttp {

namespace detail {

using Session = netkit::kit::Session;
using Connection = netkit::kit::Connection;
using Settings = netkit::kit::Settings;

// Headers can be added in Opened, the response awaited in Sent, and headers and body read in
// Received.
struct Request : netkit::kit::Request {
    enum class State { Opened, Sent, Received };
    State state = State::Opened;
};

}  // namespace detail

namespace {

using netkit::kit::Fail;
using netkit::kit::Kind;

// The entries must keep the order in which Errors declares them. One left out would be 0, which
// reads as ERROR_SUCCESS.
constexpr netkit::kit::Errors kErrors{
    .incorrectHandleType = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE,
    .invalidUrl = ERROR_WINHTTP_INVALID_URL,
    .invalidHeader = ERROR_WINHTTP_INVALID_HEADER,
    .internalError = ERROR_WINHTTP_INTERNAL_ERROR,
    .nameNotResolved = ERROR_WINHTTP_NAME_NOT_RESOLVED,
    .cannotConnect = ERROR_WINHTTP_CANNOT_CONNECT,
    .timeout = ERROR_WINHTTP_TIMEOUT,
    .connectionError = ERROR_WINHTTP_CONNECTION_ERROR,
    .invalidResponse = ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
    // WinHTTP has one number for every TLS failure.
    .certDate = ERROR_WINHTTP_SECURE_FAILURE,
    .certName = ERROR_WINHTTP_SECURE_FAILURE,
    .certUntrusted = ERROR_WINHTTP_SECURE_FAILURE,
    .secureFailure = ERROR_WINHTTP_SECURE_FAILURE,
    .redirectFailed = ERROR_WINHTTP_REDIRECT_FAILED,
};

uint32_t ErrorFor(netkit::Fault fault) {
    return netkit::kit::ErrorFor(fault, kErrors);
}

template <class T>
T* As(const Handle& handle, Kind kind) {
    // The cast is not checked against T, so T and kind must agree. Kind::Request fits
    // detail::Request because OpenRequest creates that type and not the base.
    return netkit::kit::As<T>(handle, kind, kErrors);
}

// Time-outs and options live on a session and on each request, not on a connection.
detail::Settings* SettingsOf(detail::Object* object) {
    // The pointer leads into the object itself, so it lasts only as long as the handle holds that
    // object.
    if (object->kind == Kind::Session)
        return &static_cast<detail::Session*>(object)->settings;
    if (object->kind == Kind::Request)
        return &static_cast<detail::Request*>(object)->settings;
    // The last error is set here, so callers just return false on null.
    Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
}

int Timeout(int ms) {
    // WinHTTP's -1 for no limit becomes the engine's 0; other values, 0 included, pass unchanged.
    return ms == -1 ? 0 : ms;
}

std::string Narrow(std::wstring_view text) {
    return utf8::Encode(text);
}

}  // namespace

bool CloseHandle(Handle& handle) {
    return netkit::kit::Close(handle);
}

Handle Open(std::wstring_view agent, uint32_t accessType, std::wstring_view proxyName,
            std::wstring_view proxyBypass, uint32_t flags) {
    // No flag is supported, so a caller who sets one is told instead of being ignored.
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
            // A named proxy needs its name; the bypass list may be empty.
            if (proxyName.empty()) {
                Fail(netkit::ERROR_INVALID_PARAMETER);
                return {};
            }
            proxy.mode = netkit::ProxySetting::Mode::Named;
            proxy.named = Narrow(proxyName);
            proxy.bypass = Narrow(proxyBypass);
            // The engine wants the list as no_proxy spells it, so "a.test;b.test" becomes
            // "a.test,b.test".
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
    // This has to come before SettingsOf, which reads the object without a null check.
    if (!handle)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    // All four values are checked before any is stored, so a bad one leaves the old time-outs in
    // place. The resolve value is checked too, although it has no effect.
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    detail::Settings* settings = SettingsOf(handle.get());
    if (!settings)
        return false;
    settings->options.timeouts = {Timeout(connectTimeout), Timeout(sendTimeout),
                                  Timeout(receiveTimeout)};
    return true;
}

bool SetOption(const Handle& handle, uint32_t option, uint32_t value) {
    detail::Object* object = handle.get();
    if (!object)
        return Fail(netkit::ERROR_INVALID_HANDLE);
    detail::Settings* settings = SettingsOf(object);
    if (!settings)
        return false;
    switch (option) {
        case OPTION_REDIRECT_POLICY:
            if (value > OPTION_REDIRECT_POLICY_ALWAYS)
                return Fail(netkit::ERROR_INVALID_PARAMETER);
            settings->options.followRedirects = value != OPTION_REDIRECT_POLICY_NEVER;
            return true;
        case OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
            settings->options.maxRedirects = static_cast<int>(std::min<uint32_t>(value, 1000));
            return true;
        case OPTION_LOW_SPEED_LIMIT:
            settings->options.lowSpeed.bytesPerSecond = value;
            return true;
        case OPTION_LOW_SPEED_TIME:
            settings->options.lowSpeed.windowMs =
                static_cast<int>(std::min<uint32_t>(value, INT32_MAX));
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
    if (reserved != 0) {
        Fail(ERROR_WINHTTP_INVALID_URL);
        return {};
    }
    // When the server name is refused this wraps a null pointer, which gives the caller an empty
    // handle with the last error already set.
    return Handle(netkit::kit::NewConnection(*s, Narrow(serverName), port, kErrors));
}

Handle OpenRequest(const Handle& connect, std::wstring_view verb, std::wstring_view objectName,
                   std::wstring_view version, std::wstring_view referrer,
                   std::initializer_list<std::wstring_view> acceptTypes, uint32_t flags) {
    auto* c = As<detail::Connection>(connect, Kind::Connect);
    if (!c)
        return {};
    // An empty version stands for HTTP/1.1, the one version accepted.
    if (!version.empty() && version != L"HTTP/1.1") {
        Fail(netkit::ERROR_INVALID_PARAMETER);
        return {};
    }
    auto request = std::make_unique<detail::Request>();
    // Only the FLAG_SECURE bit is looked at; it picks TLS and, when the connection's port is 0,
    // port 443. OpenOn sets the last error itself.
    if (!netkit::kit::OpenOn(*request, *c, Narrow(verb), Narrow(objectName),
                             (flags & FLAG_SECURE) != 0))
        return {};
    // Each type gets an Accept line of its own, in the order given.
    for (std::wstring_view type : acceptTypes)
        if (!type.empty())
            request->plan.headers.emplace_back("Accept", Narrow(type));
    if (!referrer.empty())
        request->plan.headers.emplace_back("Referer", Narrow(referrer));
    // These values have not been through ParseHeaderLines, so line breaks are caught here. A type
    // of "text/html\r\nX: 1" would otherwise put a second header on the wire.
    for (const auto& [name, value] : request->plan.headers)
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
    // Once the request is sent, its headers are already on their way, so a change would come too
    // late for this exchange.
    if (r->state != detail::Request::State::Opened)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return netkit::kit::AddHeaders(*r, Narrow(headers), modifiers, kErrors);
}

bool SendRequest(const Handle& request, std::wstring_view headers, std::span<const char> optional,
                 uint32_t totalLength, uintptr_t context) {
    (void)context;
    auto* r = As<detail::Request>(request, Kind::Request);
    if (!r)
        return false;
    // The engine takes the whole body in one Send, so a total of 10 with only 4 bytes at hand is
    // refused.
    if (totalLength != optional.size())
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    // The extra headers and the body go into this separate plan, so they belong to this send alone
    // and the request keeps its own headers.
    netkit::RequestPlan plan;
    if (!netkit::kit::Outgoing(*r, Narrow(headers), optional, plan, kErrors))
        return false;
    r->state = detail::Request::State::Sent;
    if (!r->transaction.Send(r->endpoint, std::move(plan), r->settings.options)) {
        // Back in Opened, the request accepts further headers and can be sent again.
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
    // On failure the state stays at Sent, so the header and body calls go on refusing.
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
    auto field = [&](std::string_view name) -> std::optional<std::string> {
        const std::string* v = head.Find(name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    std::optional<std::string> text;
    switch (infoLevel) {
        case QUERY_STATUS_CODE:
            text = std::to_string(head.status);
            break;
        case QUERY_STATUS_TEXT:
            text = head.reason;
            break;
        case QUERY_VERSION:
            text = head.VersionText();
            break;
        case QUERY_RAW_HEADERS_CRLF:
            text = head.raw;
            break;
        case QUERY_CONTENT_LENGTH:
            text = field("Content-Length");
            break;
        case QUERY_CONTENT_TYPE:
            text = field("Content-Type");
            break;
        case QUERY_LOCATION:
            text = field("Location");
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
    // The text overload does the checks of handle and state, and sets the last error when it
    // fails.
    if (!QueryHeaders(request, infoLevel & ~QUERY_FLAG_NUMBER, text))
        return false;
    // UINT32_MAX has 10 digits. The limits on length and characters also keep stoull from
    // throwing, and they turn away signs and spaces, which it would accept.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    unsigned long long v = std::stoull(text);
    // Ten digits can still be too many: 4294967296 passes the length check but is one above the
    // maximum.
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
    // A larger count is cut to the maximum and not wrapped: 4294967296 would wrap to 0, which
    // callers take as the end of the body.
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
    // A null buffer is accepted only when no bytes are asked for.
    if (!buffer && numberOfBytesToRead > 0)
        return Fail(netkit::ERROR_INVALID_PARAMETER);
    size_t got = 0;
    if (!r->transaction.Read(static_cast<char*>(buffer), numberOfBytesToRead, got))
        return Fail(ErrorFor(r->transaction.LastFault()));
    // The engine returns at most the size asked for, itself a uint32_t, so the cast loses nothing.
    // A count of 0 with a true result marks the end of the body, if bytes were asked for.
    numberOfBytesRead = static_cast<uint32_t>(got);
    return true;
}

}  // namespace winhttp
