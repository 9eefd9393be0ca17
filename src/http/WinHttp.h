// The client over WinHTTP: GET and POST requests and the two GET downloads. Every
// operation opens a fresh session; the handles of the last one stay open until the next
// operation or the destructor.
#pragma once

#include <string>

#include "http/HttpClient.h"
#include "platform/net/WinHttp.h"

class CWinHttp : public CHttpClient<IWinHttp> {
public:
    CWinHttp();

    bool DownloadFile(const wchar_t* url, const wchar_t* filePath) override;
    bool DownloadToMem(const wchar_t* url, void** buffer, int* size) override;
    std::string Request(const wchar_t* url, int type, const char* body,
                        const wchar_t* headers) override;
    std::string Request(const char* url, int type, const char* body, const char* headers) override;
    void SetTimeOut(int connect, int send, int receive) override;
    virtual ~CWinHttp();

private:
    bool OpenRequest(const std::wstring& url, int type, const char* body, const wchar_t* headers);
    bool SendRequest(const char* body, const wchar_t* headers);
    bool QueryContentLength(uint32_t& length);
    int QueryStatusCode();
    bool OpenSession();
    void CloseHandles();

    bool secure_;
    winhttp::Handle session_;
    winhttp::Handle connection_;
    winhttp::Handle request_;
    int connectTimeout_;
    int sendTimeout_;
    int receiveTimeout_;
};
