// The client over WinINet: GET and POST requests and the two GET downloads. Every
// operation opens its own session, connection and request; they stay open until the next
// operation or the destructor. Once a URL has asked for TLS, every later request of the
// client asks for it too.
#pragma once

#include <cstdint>
#include <string>

#include "http/HttpClient.h"
#include "platform/net/WinInet.h"

class CWininetHttp : public CHttpClient<IWininetHttp> {
public:
    CWininetHttp();

    bool DownloadFile(const wchar_t* url, const wchar_t* filePath) override;
    bool DownloadToMem(const wchar_t* url, void** buffer, int* size) override;
    std::string Request(const wchar_t* url, int type, const char* body,
                        const wchar_t* headers) override;
    std::string Request(const char* url, int type, const char* body, const char* headers) override;
    virtual ~CWininetHttp();

private:
    // The opening sequence up to the send; each raises an HttpInterfaceError.
    template <class Char>
    void OpenRequest(const std::basic_string<Char>& url, bool post);
    void CheckStatus();
    std::string ReadAll();
    int QueryStatusCode();
    void CloseHandles();

    bool secure_;
    wininet::Handle internet_;
    wininet::Handle connect_;
    wininet::Handle request_;
};

// The narrow twin of ParseUrl, with the same results.
void ParseUrlA(const std::string& url, std::string& host, std::string& path, uint16_t& port);
