// The single request over WinHTTP.
#pragma once

#include <string>

#include "tool/BaseRequest.h"

class CWinHttpRequest : public CBaseRequest {
public:
    CWinHttpRequest();
    ~CWinHttpRequest() override;

    const char* GetName() override;
    bool GetUrlFileSize(uint32_t* size) override;
    int HttpRead(void* buffer, uint32_t length) override;
    void CloseHandles() override;
    bool OpenSession() override;
    bool ConnectSession(bool secure) override;
    bool OpenRequest(bool secure) override;
    bool SendRequest() override;

    // The rest of the body into the file (created or truncated). A file that failed part
    // way stays with what was written.
    bool DownloadToFile(const std::wstring& path);
    // The rest of the body as raw bytes; what was read until a failure.
    std::string ReadAllData();
};
