// The WinINet calls that the system makes, over the kit's HTTP engine: an internet
// session holds the agent and the proxy choice, a connection names a server and port, a
// request carries one exchange. All calls block. A failed call returns false (or a null
// handle) and leaves its reason in GetLastError, in Windows' numbers. Narrow texts are
// taken as the bytes they are; wide ones go on the wire as UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/net/KitHandle.h"
#include "platform/net/LastError.h"

namespace wininet {

using netkit::GetLastError;

// Access types of InternetOpen.
inline constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the environment's proxy
inline constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;

// Service of InternetConnect; port 0 is the default port of the request's scheme.
inline constexpr uint32_t INTERNET_SERVICE_HTTP = 3;
inline constexpr uint16_t INTERNET_DEFAULT_PORT = 0;

// Flags of HttpOpenRequest. There is no cache, so every request is a reload; no flag that
// relaxes the certificate checks is accepted.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;

// Modifiers of HttpAddRequestHeaders.
inline constexpr uint32_t HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
inline constexpr uint32_t HTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr uint32_t HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Information levels of HttpQueryInfo.
inline constexpr uint32_t HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr uint32_t HTTP_QUERY_STATUS_CODE = 19;

// Flags of InternetGetConnectedState.
inline constexpr uint32_t INTERNET_CONNECTION_LAN = 0x02;
inline constexpr uint32_t INTERNET_CONNECTION_PROXY = 0x04;

// Error numbers.
inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr uint32_t ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr uint32_t ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
inline constexpr uint32_t ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

namespace detail {
using Object = netkit::kit::Object;
}

// One session, connection or request (HINTERNET). Closing a parent leaves its children
// working.
class Handle : public netkit::kit::HandleBase {
public:
    using HandleBase::HandleBase;
};

// Closes the handle and makes it null; false (ERROR_INVALID_HANDLE) when it was null.
bool InternetCloseHandle(Handle& handle);

// Empty strings stand for "none". `flags` must be 0 (synchronous use).
[[nodiscard]] Handle InternetOpen(std::wstring_view agent, uint32_t accessType,
                                  std::wstring_view proxyName, std::wstring_view proxyBypass,
                                  uint32_t flags);

// No user name or password is supported: both must be empty. `flags` must be 0.
[[nodiscard]] Handle InternetConnect(const Handle& internet, std::wstring_view serverName,
                                     uint16_t port, std::wstring_view userName,
                                     std::wstring_view password, uint32_t service, uint32_t flags,
                                     uintptr_t context);
[[nodiscard]] Handle InternetConnect(const Handle& internet, std::string_view serverName,
                                     uint16_t port, std::string_view userName,
                                     std::string_view password, uint32_t service, uint32_t flags,
                                     uintptr_t context);

// An empty verb is GET, an empty object name "/"; the version must be empty or
// "HTTP/1.1". `flags` holds only INTERNET_FLAG_RELOAD and INTERNET_FLAG_SECURE.
[[nodiscard]] Handle HttpOpenRequest(const Handle& connect, std::wstring_view verb,
                                     std::wstring_view objectName, std::wstring_view version,
                                     uint32_t flags, uintptr_t context);
[[nodiscard]] Handle HttpOpenRequest(const Handle& connect, std::string_view verb,
                                     std::string_view objectName, std::string_view version,
                                     uint32_t flags, uintptr_t context);

// One or more "Name: value" lines, separated by CR LF.
bool HttpAddRequestHeaders(const Handle& request, std::string_view headers, uint32_t modifiers);

// Connects (through the proxy when one applies), does the TLS handshake with certificate
// checks for a secure request, sends the request with `headers` added and `optional` as
// its body, and reads the response header, following redirects (at most 10, never from
// https to http).
// Each wait is bounded: 60 s to connect, 30 s for each send and receive, 30 s for the whole
// response head however its bytes are spaced; a body that brings less than 1 KiB a second
// over 30 s of waiting fails InternetReadFile with ERROR_INTERNET_TIMEOUT.
bool HttpSendRequest(const Handle& request, std::wstring_view headers,
                     std::span<const char> optional);
bool HttpSendRequest(const Handle& request, std::string_view headers,
                     std::span<const char> optional);

// A header of the last response as text into `buffer`, with a terminating zero; `length`
// receives the characters written without it. When the text does not fit, false with
// ERROR_INSUFFICIENT_BUFFER and `length` the room needed, terminator included; a header
// the response lacks is ERROR_HTTP_HEADER_NOT_FOUND.
bool HttpQueryInfo(const Handle& request, uint32_t infoLevel, std::span<wchar_t> buffer,
                   uint32_t& length);
bool HttpQueryInfo(const Handle& request, uint32_t infoLevel, std::span<char> buffer,
                   uint32_t& length);

// Fills `buffer` with up to `numberOfBytesToRead` bytes of the body, fewer only where the
// body ends; 0 read once it has ended.
bool InternetReadFile(const Handle& request, void* buffer, uint32_t numberOfBytesToRead,
                      uint32_t& numberOfBytesRead);

// There is no dial-up state to report: the machine counts as connected through its LAN,
// and through a proxy when https_proxy or http_proxy names one.
bool InternetGetConnectedState(uint32_t* flags, uint32_t reserved);

}  // namespace wininet
