// What the three clients keep alike: the last status code and failure, the header lines
// sent with every request, the download callback, and release by FreeInstance. Each
// client derives from this over its own interface.
#pragma once

#include <cstdint>

#include "http/HttpBase.h"
#include "http/HttpHeader.h"

template <class Interface>
class CHttpClient : public Interface {
public:
    void SetDownloadCallback(IHttpDownloadCallback* callback, uint32_t userValue) override {
        callback_ = callback;
        callbackValue_ = userValue;
    }
    void FreeInstance() override { delete this; }
    HttpInterfaceError GetErrorCode() override { return error_; }
    void AddHeader(const char* name, const char* value) override {
        if (!name || !*name || !value || !*value)
            return;
        header_.AddHeader(name, value);
    }
    int GetHttpCode() override { return status_; }

protected:
    CHttpClient() = default;
    // Virtual, so that FreeInstance destroys the whole client.
    virtual ~CHttpClient() = default;

    int status_ = 0;
    CHttpHeader header_;
    uint32_t callbackValue_ = 0;
    IHttpDownloadCallback* callback_ = nullptr;
    HttpInterfaceError error_ = kHttpError_None;
};
