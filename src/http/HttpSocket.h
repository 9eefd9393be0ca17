// The client that speaks HTTP/1.1 itself over a plain TCP socket: two GET downloads, one
// into a file with progress reports and cancellation, one into memory (at most 8 MiB).
// It follows redirects itself and never speaks TLS: URLs that ask for it are refused.
#pragma once

#include <cstdint>
#include <string>

#include "http/HttpClient.h"
#include "platform/net/ResponseTimer.h"

class CHttpSocket : public CHttpClient<ISocketHttp> {
public:
    CHttpSocket();

    bool DownloadFile(const wchar_t* url, const wchar_t* filePath) override;
    bool DownloadToMem(const wchar_t* url, void** buffer, int* size) override;
    // The dotted IPv4 text of the host last resolved; empty before the first lookup.
    std::wstring GetIpAddr() override;
    virtual ~CHttpSocket();

private:
    enum class Pass { Done, Failed, Refused, Redirected };

    bool Connect(const std::string& host, uint16_t port);
    void CloseSocket();
    // Each raises an HttpInterfaceError.
    void SendRequest(const std::wstring& path);
    // Some bytes of the reply; 0 when the server has closed. A time-out raises
    // kHttpError_Socket.
    long Receive(char* buffer, size_t size, bool askCancel);
    void SkipBody(const CHttpHeader& reply, size_t bytesAlreadyHere, bool askCancel);
    void CountRedirect(int& redirects);

    Pass DownloadFilePass(std::wstring& url, const std::string& nativePath, int& redirects);
    Pass DownloadToMemPass(std::wstring& url, void** buffer, int* size, int& redirects);

    int socket_;
    std::wstring address_;
    // Each receive waits at most the receive time-out; a reply's whole head must arrive
    // within it too, and its body keep a lowest pace, however a server spaces its bytes.
    netkit::ResponseTimer timer_;
};
