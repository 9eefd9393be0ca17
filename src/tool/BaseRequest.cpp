#include "tool/BaseRequest.h"

#include "common/Log.h"
#include "platform/net/WinInet.h"

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

CBaseRequest::CBaseRequest() : verb_(L"GET"), port_(0), maxConnections_(0) {}

CBaseRequest::~CBaseRequest() = default;

void CBaseRequest::SetMethod(const std::wstring& verb) {
    verb_ = verb;
}

bool CBaseRequest::ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path,
                            uint16_t& port) {
    port = 0;
    // The scheme counts only where the URL begins, so that a URL inside the query cannot
    // decide where the request goes.
    if (StartsWith(url, L"http://"))
        host = url.substr(7);
    else if (StartsWith(url, L"https://"))
        host = url.substr(8);
    else
        return true;
    size_t slash = host.find(L'/');
    if (slash == std::wstring::npos)
        return false;
    path = host.substr(slash + 1);
    host = host.substr(0, slash);
    // The port goes to the connection, not into the server name.
    size_t colon = host.find(L':', host.rfind(L']') == std::wstring::npos ? 0 : host.rfind(L']'));
    if (colon != std::wstring::npos) {
        std::wstring digits = host.substr(colon + 1);
        uint32_t value = 0;
        if (digits.empty() || digits.size() > 5)
            return false;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9')
                return false;
            value = value * 10 + static_cast<uint32_t>(c - L'0');
        }
        if (value == 0 || value > 65535)
            return false;
        port = static_cast<uint16_t>(value);
        host = host.substr(0, colon);
    }
    return true;
}

bool CBaseRequest::Request(const std::wstring& host, const std::wstring& path, bool secure) {
    path_ = path;
    host_ = host;
    if (!OpenSession())
        return false;
    return ConnectSession(secure) && OpenRequest(secure) && SendRequest();
}

bool CBaseRequest::OpenUrl(const std::wstring& url) {
    std::wstring host, path;
    uint16_t port = 0;
    if (!ParseUrl(url, host, path, port))
        return false;
    port_ = port;
    if (Request(host, path, true))
        return true;
    // A URL that asks for TLS is never fetched in the clear: anyone on the path could
    // force that by failing the secure attempt.
    if (StartsWith(url, L"https://"))
        return false;
    CloseHandles();
    return Request(host, path, false);
}

bool CBaseRequest::IsUseProxyConnect() {
    uint32_t flags = 0;
    if (wininet::InternetGetConnectedState(&flags, 0))
        return (flags & wininet::INTERNET_CONNECTION_PROXY) != 0;
    LogPrintfA("CBaseRequest::IsUseProxyConnect", __FILE__, __LINE__, 1,
               "ERR:InternetGetConnectedState fail 0x%x", wininet::GetLastError());
    return false;
}
