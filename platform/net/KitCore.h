// What the WinHTTP and WinINet work-alikes share: the handle model over the HTTP engine (a
// session holds the agent and options, a connection a server and port, a request one
// exchange) and the checks both make on what their callers pass. The kits differ in their
// error numbers, so each hands its own in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/HttpEngine.h"
#include "platform/net/KitHandle.h"

namespace netkit::kit {

enum class Kind { Session, Connect, Request };

struct Settings {
    std::string agent;
    Options options;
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
    Settings settings;  // the session's, as they stood at the connect call
    std::string host;
    uint16_t port = 0;
};

// Each kit derives its own request, which adds how far the exchange has got.
struct Request : Object {
    Request() : Object(Kind::Request) {}
    Settings settings;
    Endpoint endpoint;
    RequestPlan plan;
    Transaction transaction;
};

// One kit's numbers for the failures that both kits report.
struct Errors {
    uint32_t incorrectHandleType;
    uint32_t invalidUrl;
    uint32_t invalidHeader;
    uint32_t internalError;  // a fault the kit has no number for
    // What each engine Fault becomes.
    uint32_t nameNotResolved;
    uint32_t cannotConnect;
    uint32_t timeout;
    uint32_t connectionError;
    uint32_t invalidResponse;
    uint32_t certDate;
    uint32_t certName;
    uint32_t certUntrusted;
    uint32_t secureFailure;
    uint32_t redirectFailed;
};

// Sets the last error; false, so that a failing call can return it.
bool Fail(uint32_t error);

uint32_t ErrorFor(Fault fault, const Errors& errors);

// The object of `handle` when it is of `kind`; null with the last error set otherwise.
Object* Find(const HandleBase& handle, Kind kind, const Errors& errors);

template <class T>
T* As(const HandleBase& handle, Kind kind, const Errors& errors) {
    return static_cast<T*>(Find(handle, kind, errors));
}

// Closes the handle and makes it null; false (ERROR_INVALID_HANDLE) when it was null.
bool Close(HandleBase& handle);

// A connection to `host` (brackets around an IPv6 literal dropped) with the session's
// settings; null with the last error set when the name cannot name a server.
std::unique_ptr<Connection> NewConnection(const Session& session, std::string host, uint16_t port,
                                          const Errors& errors);

// Fills a new request on `connection`. An empty method is GET; false (with the last error
// set) when the method is not a token.
bool OpenOn(Request& request, const Connection& connection, std::string method,
            std::string_view objectName, bool secure);

// Joins header lines to the request as the modifiers say.
bool AddHeaders(Request& request, std::string_view headers, uint32_t modifiers,
                const Errors& errors);

// The request as it goes out: its own headers, then `headers`, with `body`.
bool Outgoing(const Request& request, std::string_view headers, std::span<const char> body,
              RequestPlan& out, const Errors& errors);

}  // namespace netkit::kit
