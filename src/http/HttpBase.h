// The HTTP client interface family, its factory, its error numbers and the download
// callback. Clients are made by CreateHttpInstance and released by FreeInstance.
#pragma once

#include <cstdint>
#include <string>

enum HttpClientType {
    kHttpClient_Socket = 0,
    kHttpClient_Wininet = 1,
    kHttpClient_WinHttp = 2,
};

// The failure a client keeps after a failed operation; nothing resets it.
enum HttpInterfaceError : uint32_t {
    kHttpError_None = 0,
    kHttpError_Open = 1,
    kHttpError_Connect = 2,
    kHttpError_Send = 3,
    kHttpError_ContentLength = 4,
    kHttpError_NotFound = 5,
    kHttpError_EmptyUrl = 6,
    kHttpError_CreateFile = 7,
    kHttpError_Read = 8,
    kHttpError_HostLookup = 9,
    kHttpError_Socket = 10,
    kHttpError_Cancelled = 11,
    kHttpError_BodySize = 12,
    kHttpError_HeaderEnd = 13,
    kHttpError_RequestUrl = 14,
    kHttpError_WriteFile = 15,
};

enum HttpDownloadState {
    kHttpDownload_Progress = 0,
    kHttpDownload_Failed = 1,
    kHttpDownload_Finished = 2,
};

// Supplied by the caller; the client never owns it.
class IHttpDownloadCallback {
public:
    virtual void OnDownloadState(uint32_t userValue, HttpDownloadState state, double totalBytes,
                                 double bytesDone) = 0;
    virtual bool IsCancelled() = 0;

protected:
    ~IHttpDownloadCallback() = default;
};

// The largest body an in-memory download accepts.
inline constexpr uint32_t kHttpMaxMemoryBody = 0x800000;

class IHttpBase {
public:
    virtual void SetDownloadCallback(IHttpDownloadCallback* callback, uint32_t userValue) = 0;
    virtual bool DownloadFile(const wchar_t* url, const wchar_t* filePath) = 0;
    // On success `*buffer` is a block from malloc that the caller frees with free().
    virtual bool DownloadToMem(const wchar_t* url, void** buffer, int* size) = 0;
    virtual void FreeInstance() = 0;
    virtual HttpInterfaceError GetErrorCode() = 0;
    virtual void AddHeader(const char* name, const char* value) = 0;
    virtual int GetHttpCode() = 0;

protected:
    // Only FreeInstance destroys a client.
    ~IHttpBase() = default;
};

class ISocketHttp : public IHttpBase {
public:
    virtual std::wstring GetIpAddr() = 0;

protected:
    ~ISocketHttp() = default;
};

class IWininetHttp : public IHttpBase {
public:
    // type 0 is GET, any other POST. Body and headers may be null. The reply body, or ""
    // when the request failed.
    virtual std::string Request(const wchar_t* url, int type, const char* body,
                                const wchar_t* headers) = 0;
    virtual std::string Request(const char* url, int type, const char* body,
                                const char* headers) = 0;

protected:
    ~IWininetHttp() = default;
};

class IWinHttp : public IWininetHttp {
public:
    // Milliseconds; they apply from the next operation.
    virtual void SetTimeOut(int connect, int send, int receive) = 0;

protected:
    ~IWinHttp() = default;
};

// Makes a client of the given type into `*client`; true when one was made.
bool CreateHttpInstance(IHttpBase** client, int type);

// Splits a URL into host, path (with its query) and port; never fails.
void ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port);

// Whether ParseUrl takes the URL as an "https://" one.
bool IsHttpsUrl(const std::wstring& url);
