#include "http/HttpBase.h"

#include "http/WinHttp.h"

bool CreateHttpInstance(IHttpBase** client, int type) {
    IHttpBase* made = nullptr;
    switch (type) {
        case kHttpClient_Socket:
        case kHttpClient_Wininet:
            // The socket and WinINet clients are not part of this build yet.
            break;
        case kHttpClient_WinHttp:
            made = new CWinHttp();
            break;
        default:
            break;
    }
    if (client)
        *client = made;
    return made != nullptr;
}

// The scheme counts only where a URL begins: a "http://" inside the query (a redirect
// parameter, say) must not decide which host the request goes to.
namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsHttpsUrl(const std::wstring& url) {
    return StartsWith(url, L"https://");
}

void ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port) {
    port = 80;
    std::wstring work = url;
    if (StartsWith(work, L"http://")) {
        work = work.substr(7);
    } else if (StartsWith(work, L"https://")) {
        port = 443;
        work = work.substr(8);
    }
    size_t slash = work.find(L'/');
    host = work.substr(0, slash);
    size_t colon = host.find(L':');
    if (colon != std::wstring::npos) {
        uint32_t value = 0;
        for (size_t i = colon + 1; i < host.size() && host[i] >= L'0' && host[i] <= L'9'; ++i)
            value = value * 10 + static_cast<uint32_t>(host[i] - L'0');
        port = static_cast<uint16_t>(value);
        host = host.substr(0, colon);
    }
    path = slash == std::wstring::npos ? L"/" : work.substr(slash);
}
