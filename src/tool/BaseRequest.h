// One HTTP request to one URL, from opening the session to reading the reply. A caller
// makes one object per URL, sets the verb when it is not GET, opens the URL, reads what
// it needs; the destructor closes the handles.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/WinHttp.h"

class CBaseRequest {
public:
    CBaseRequest();
    virtual ~CBaseRequest();

    virtual const char* GetName() = 0;
    // The reply's Content-Length.
    virtual bool GetUrlFileSize(uint32_t* size) = 0;
    // One read of at most `length` bytes; the count read, or -1 after reporting it.
    virtual int HttpRead(void* buffer, uint32_t length) = 0;
    virtual void CloseHandles() = 0;
    virtual bool OpenSession() = 0;
    virtual bool ConnectSession(bool secure) = 0;
    virtual bool OpenRequest(bool secure) = 0;
    virtual bool SendRequest() = 0;

    void SetMethod(const std::wstring& verb);
    // HTTPS first; plain HTTP when that fails, unless the URL names "https://".
    bool OpenUrl(const std::wstring& url);
    // Host (without any port), object name (the text after the host's "/", query
    // included) and the port the URL names (0 when it names none).
    bool ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port);
    bool Request(const std::wstring& host, const std::wstring& path, bool secure);
    // Whether the system connects through a proxy.
    bool IsUseProxyConnect();

protected:
    std::wstring verb_;
    std::wstring extraHeaders_;
    std::wstring path_;
    std::wstring host_;
    uint16_t port_;  // the URL's own port; 0 for the scheme's
    winhttp::Handle session_;
    winhttp::Handle connect_;
    winhttp::Handle request_;
    // Never changed from 0, so the connection-limit step of Request never runs.
    uint32_t maxConnections_;
};
