#include "platform/net/KitCore.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/net/HeaderLines.h"
#include "platform/net/LastError.h"
#include "platform/wire/Url.h"

namespace netkit::kit {

// These members are defined here because unique_ptr needs the whole of Object to delete one, and
// KitHandle.h only declares it.
HandleBase::HandleBase() = default;
HandleBase::HandleBase(std::unique_ptr<Object> object) : object_(std::move(object)) {}
HandleBase::HandleBase(HandleBase&&) noexcept = default;
HandleBase& HandleBase::operator=(HandleBase&&) noexcept = default;
HandleBase::~HandleBase() = default;

namespace {

bool ValidServerName(const std::string& host) {
    if (host.empty())
        return false;
    // A colon is let through, so that an IPv6 literal such as "[::1]" passes.
    return std::none_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
               std::string_view("/\\?#@").find(c) != std::string_view::npos;
    });
}

// A request target: always from the root, escaped as the engine escapes a redirect's.
// A fragment names a part of the answer for the client alone and is never sent.
std::string TargetFor(std::string_view objectName) {
    objectName = objectName.substr(0, objectName.find('#'));
    std::string out = objectName.empty() || objectName.front() != '/' ? "/" : "";
    return out + wire::EscapeTarget(objectName);
}

}  // namespace

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

uint32_t ErrorFor(Fault fault, const Errors& errors) {
    switch (fault) {
        case Fault::None:
            return ERROR_SUCCESS;
        case Fault::InvalidArgument:
            return ERROR_INVALID_PARAMETER;
        case Fault::NameNotResolved:
            return errors.nameNotResolved;
        case Fault::CannotConnect:
            return errors.cannotConnect;
        case Fault::Timeout:
            return errors.timeout;
        case Fault::ConnectionError:
            return errors.connectionError;
        case Fault::InvalidResponse:
            return errors.invalidResponse;
        case Fault::CertDate:
            return errors.certDate;
        case Fault::CertName:
            return errors.certName;
        case Fault::CertUntrusted:
            return errors.certUntrusted;
        case Fault::SecureFailure:
            return errors.secureFailure;
        case Fault::RedirectFailed:
            return errors.redirectFailed;
    }
    // The switch has no default label, so a compiler can warn when a new Fault lacks a case.
    return errors.internalError;
}

Object* Find(const HandleBase& handle, Kind kind, const Errors& errors) {
    Object* object = handle.get();
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The static_cast in As relies on this check.
    if (object->kind != kind) {
        SetLastError(errors.incorrectHandleType);
        return nullptr;
    }
    return object;
}

bool Close(HandleBase& handle) {
    if (!handle)
        return Fail(ERROR_INVALID_HANDLE);
    // The old object dies in this assignment, and with a request its Transaction too.
    handle = HandleBase();
    return true;
}

std::unique_ptr<Connection> NewConnection(const Session& session, std::string host, uint16_t port,
                                          const Errors& errors) {
    if (!ValidServerName(host)) {
        Fail(errors.invalidUrl);
        return nullptr;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto connection = std::make_unique<Connection>();
    connection->settings = session.settings;
    connection->host = std::move(host);
    connection->port = port;
    return connection;
}

bool OpenOn(Request& request, const Connection& connection, std::string method,
            std::string_view objectName, bool secure) {
    if (method.empty())
        method = "GET";
    // A space or line break in the method would split the request line.
    if (!std::all_of(method.begin(), method.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        }))
        return Fail(ERROR_INVALID_PARAMETER);
    request.settings = connection.settings;
    request.endpoint.host = connection.host;
    request.endpoint.secure = secure;
    // Port 0 asks for the scheme's own: 443 when secure, else 80.
    request.endpoint.port = connection.port ? connection.port : (secure ? 443 : 80);
    request.plan.verb = std::move(method);
    request.plan.target = TargetFor(objectName);
    request.plan.userAgent = request.settings.agent;
    return true;
}

bool AddHeaders(Request& request, std::string_view headers, uint32_t modifiers,
                const Errors& errors) {
    std::vector<Header> lines;
    if (!ParseHeaderLines(headers, lines))
        return Fail(errors.invalidHeader);
    bool ok = true;
    // ApplyHeader stands left of the && so that it runs for each line, even after one has failed;
    // the lines that succeed stay applied.
    for (auto& line : lines)
        ok = ApplyHeader(request.plan.headers, std::move(line), modifiers) && ok;
    return ok;
}

bool Outgoing(const Request& request, std::string_view headers, std::span<const char> body,
              RequestPlan& out, const Errors& errors) {
    std::vector<Header> extra;
    if (!ParseHeaderLines(headers, extra))
        return Fail(errors.invalidHeader);
    // Working on a copy keeps the extra headers and the body out of the stored plan.
    out = request.plan;
    for (auto& line : extra)
        out.headers.push_back(std::move(line));
    out.body.assign(body.begin(), body.end());
    return true;
}

}  // namespace netkit::kit
