// The WinHTTP calls that the system makes, over the kit's HTTP engine: a session holds
// the agent, proxy choice, time-outs and options; a connection names a server and port; a
// request carries one exchange. All calls block. A failed call returns false (or a null
// handle) and leaves its reason in GetLastError, in Windows' numbers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/KitHandle.h"
#include "platform/net/LastError.h"

namespace winhttp {

using netkit::GetLastError;

// Access types of Open.
inline constexpr uint32_t ACCESS_TYPE_DEFAULT_PROXY = 0;  // the environment's proxy
inline constexpr uint32_t ACCESS_TYPE_NO_PROXY = 1;
inline constexpr uint32_t ACCESS_TYPE_NAMED_PROXY = 3;

// Flags of OpenRequest.
inline constexpr uint32_t FLAG_REFRESH = 0x00000100;  // no cache here: accepted, no effect
inline constexpr uint32_t FLAG_SECURE = 0x00800000;

// Modifiers of AddRequestHeaders.
inline constexpr uint32_t ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
inline constexpr uint32_t ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr uint32_t ADDREQ_FLAG_REPLACE = 0x80000000;

// Options of SetOption.
inline constexpr uint32_t OPTION_REDIRECT_POLICY = 88;
inline constexpr uint32_t OPTION_REDIRECT_POLICY_NEVER = 0;
inline constexpr uint32_t OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;  // the default
// Even ALWAYS never follows a redirect from https to http here.
inline constexpr uint32_t OPTION_REDIRECT_POLICY_ALWAYS = 2;
inline constexpr uint32_t OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS = 89;
// This kit's own, with no Windows number: a body that brings fewer than LOW_SPEED_LIMIT
// bytes per second over LOW_SPEED_TIME milliseconds of waiting fails with
// ERROR_WINHTTP_TIMEOUT (1024 and 30000 unless set; 0 in either turns the check off).
inline constexpr uint32_t OPTION_LOW_SPEED_LIMIT = 0x4e560001;
inline constexpr uint32_t OPTION_LOW_SPEED_TIME = 0x4e560002;

// Information levels of QueryHeaders.
inline constexpr uint32_t QUERY_CONTENT_TYPE = 1;
inline constexpr uint32_t QUERY_CONTENT_LENGTH = 5;
inline constexpr uint32_t QUERY_VERSION = 18;
inline constexpr uint32_t QUERY_STATUS_CODE = 19;
inline constexpr uint32_t QUERY_STATUS_TEXT = 20;
inline constexpr uint32_t QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr uint32_t QUERY_LOCATION = 33;
inline constexpr uint32_t QUERY_FLAG_NUMBER = 0x20000000;

// Error numbers.
inline constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_HEADER = 12153;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_ALREADY_EXISTS = 12155;
inline constexpr uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;

namespace detail {
using Object = netkit::kit::Object;
}

// One session, connection or request. Closing a parent leaves its children working.
class Handle : public netkit::kit::HandleBase {
public:
    using HandleBase::HandleBase;
};

// Closes the handle and makes it null; false (ERROR_INVALID_HANDLE) when it was null.
bool CloseHandle(Handle& handle);

// Empty strings stand for "none". `flags` must be 0 (synchronous use).
[[nodiscard]] Handle Open(std::wstring_view agent, uint32_t accessType, std::wstring_view proxyName,
                          std::wstring_view proxyBypass, uint32_t flags);

// Milliseconds; 0 or -1 waits without limit. Name resolution always waits. A response's
// whole head, and a TLS handshake, must also arrive within the receive time-out (30 s
// when that is unlimited), however its bytes are spaced.
bool SetTimeouts(const Handle& handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                 int receiveTimeout);

// OPTION_REDIRECT_POLICY, OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS or a low-speed option, on a
// session or request.
bool SetOption(const Handle& handle, uint32_t option, uint32_t value);

[[nodiscard]] Handle Connect(const Handle& session, std::wstring_view serverName, uint16_t port,
                             uint32_t reserved);

// An empty verb is GET; an empty object name is "/"; the version must be empty or
// "HTTP/1.1". Each accept type becomes one Accept line.
[[nodiscard]] Handle OpenRequest(const Handle& connect, std::wstring_view verb,
                                 std::wstring_view objectName, std::wstring_view version,
                                 std::wstring_view referrer,
                                 std::initializer_list<std::wstring_view> acceptTypes,
                                 uint32_t flags);

// One or more "Name: value" lines, separated by CR LF.
bool AddRequestHeaders(const Handle& request, std::wstring_view headers, uint32_t modifiers);

// Connects (through the proxy when one applies), does the TLS handshake with certificate
// checks for a secure request, and sends the request with `headers` added and `optional`
// as its body. `totalLength` must equal the body's size.
bool SendRequest(const Handle& request, std::wstring_view headers, std::span<const char> optional,
                 uint32_t totalLength, uintptr_t context);

// Reads the response header, following redirects as the policy allows.
bool ReceiveResponse(const Handle& request, void* reserved);

// A header of the last response as text, or (with QUERY_FLAG_NUMBER) as a number.
bool QueryHeaders(const Handle& request, uint32_t infoLevel, std::wstring& value);
bool QueryHeaders(const Handle& request, uint32_t infoLevel, uint32_t& number);

// Bytes of the body that ReadData can return at once; waits for some when none are here.
// 0 once the body is complete.
bool QueryDataAvailable(const Handle& request, uint32_t& numberOfBytesAvailable);

// Up to `numberOfBytesToRead` bytes of the body; 0 read once the body is complete.
bool ReadData(const Handle& request, void* buffer, uint32_t numberOfBytesToRead,
              uint32_t& numberOfBytesRead);

}  // namespace winhttp
