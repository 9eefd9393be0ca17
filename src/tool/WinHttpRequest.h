// The single request over WinHTTP.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // way stays with what was written. A body longer than `maxBytes` fails: at once when
    // its length says so, else as soon as the bytes pass it.
    bool DownloadToFile(const std::wstring& path, uint64_t maxBytes = UINT64_MAX);
    // The rest of the body as raw bytes; empty when it did not arrive whole (cut short, or
    // chunked without its last chunk) or is longer than `maxBytes`, where reading stops.
    std::string ReadAllData(size_t maxBytes = SIZE_MAX);

private:
    // Whether the reply announces a body longer than `maxBytes`.
    bool AnnouncesMoreThan(uint64_t maxBytes);
};
