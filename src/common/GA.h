// The Measurement Protocol client: three usage events, each one HTTPS POST of a JSON body,
// with an anonymous client id kept in the registry.
#pragma once

#include <string>

class CGA {
public:
    // The one instance, made by the first call and kept to the end of the process.
    static CGA* GetInstance();

    // Reads or makes the client id.
    CGA();

    void SetUrl(const std::wstring& newUrl);
    void SetCategory(const std::wstring& newCategory);

    // The stored id, or a new one made and stored; "" when the key cannot be created or
    // opened.
    std::wstring GetClientId();

    // False only when no HTTP client could be made; the server's answer is only logged.
    bool SendGACommon(const std::string& eventName);
    bool SendDownloaderStartInstall();
    bool SendDownloaderInstalled();
    bool SendInstalledSucceed();

private:
    std::wstring url;
    std::wstring category;
    std::string clientId;  // UTF-8
};

// The collect endpoint on `host` (host or host:port) for the measurement id and API secret,
// both percent-encoded into the query.
std::wstring MakeGACollectUrl(const std::wstring& host, const std::wstring& measurementId,
                              const std::wstring& apiSecret);
// The collect endpoint of this build's settings.
std::wstring GetGACollectUrl();

// The URL without its "api_secret" parameter, as it may be logged.
std::string RemoveApiSecret(const std::string& url);
