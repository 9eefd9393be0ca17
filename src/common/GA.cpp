/*
 * Reports the steps of an installation as JSON over HTTP, under a client id kept in the registry.
 * The one CGA is made at the first GetInstance, and its constructor reads the stored id or creates
 * one, which the events then carry. The address and category are read at the moment of sending, so
 * SetUrl and SetCategory have to come before the first event. SendGACommon does the work for the
 * three public events and logs each request with the api_secret parameter taken out of the
 * address.
 */
#include "common/GA.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <vector>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "http/HttpBase.h"
#include "json/GAJSONStruct.h"
#include "norvane/BuildSettings.h"
#include "platform/os/Guid.h"
#include "platform/os/Registry.h"

namespace {

constexpr const wchar_t* kParentKey = L"SOFTWARE\\WOW6432Node\\Norvane";
constexpr const wchar_t* kClientKey = L"SOFTWARE\\WOW6432Node\\Norvane\\NorvaneDown";
constexpr const wchar_t* kClientValue = L"GUID";
constexpr std::size_t kReadBufferBytes = 1024 * 2;

bool IsAcceptedId(const std::wstring& id) {
    // The whole text must match, so an empty id or one in braces is refused and GetClientId makes
    // a new one.
    static const std::regex pattern("[a-zA-Z0-9\\-]+");
    return std::regex_match(WideToUtf8(id), pattern);
}

// A fresh id in the text form of the store; "" when no GUID can be had.
std::wstring NewClientId() {
    guid::Guid g;
    if (!guid::Create(g))
        return {};
    char text[64];
    // Gives 36 characters in groups of 8, 4, 4, 4 and 12. The third group is in lower case and the
    // others in upper case: 1A2B3C4D, 00EF and 4ABC begin as 1A2B3C4D-00EF-4abc.
    std::snprintf(text, sizeof text, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                  g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return AnsiToWide(text);
}

// A value that cannot end its parameter early or start another, so that nothing of the
// secret can stay in the URL once its parameter is removed.
std::wstring PercentEncode(const std::wstring& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::wstring out;
    // Encodes UTF-8 bytes, not wide characters: "a&b" becomes "a%26b", and a two-byte letter
    // becomes two escapes.
    for (unsigned char c : WideToUtf8(value)) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            out.push_back(L'%');
            out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
            out.push_back(static_cast<wchar_t>(kHex[c & 0xF]));
        }
    }
    return out;
}

}  // namespace

CGA* CGA::GetInstance() {
    // Never deleted, so threads still sending while the process ends do not lose it. The language
    // makes the first call initialise it once even when several threads arrive together.
    static CGA* const instance = new CGA();
    return instance;
}

CGA::CGA() : clientId(WideToUtf8(GetClientId())) {}

void CGA::SetUrl(const std::wstring& newUrl) {
    url = newUrl;
}

void CGA::SetCategory(const std::wstring& newCategory) {
    category = newCategory;
}

std::wstring CGA::GetClientId() {
    std::wstring result;
    {
        // Makes sure the parent key exists. A failure is passed over here, as the result for the
        // client key below decides.
        registry::Key parent;
        if (registry::CreateKey(registry::Hive::kLocalMachine, kParentKey, registry::kKeyWrite,
                                parent, nullptr) == registry::kSuccess)
            registry::CloseKey(parent);
    }
    registry::Key key;
    // Tells a key just made, which has no id yet, from one that may hold an id. If the key cannot
    // be created or reopened, the id stays empty for this run.
    registry::Disposition disposition{};
    if (registry::CreateKey(registry::Hive::kLocalMachine, kClientKey, registry::kKeyWrite, key,
                            &disposition) != registry::kSuccess)
        return result;

    if (disposition == registry::Disposition::kOpenedExistingKey) {
        // The handle made for writing cannot read the value.
        registry::CloseKey(key);
        if (registry::OpenKey(registry::Hive::kLocalMachine, kClientKey, registry::kKeyAllAccess,
                              key) != registry::kSuccess)
            return result;
        std::vector<std::byte> buffer(kReadBufferBytes);
        std::size_t size = 0;
        if (registry::QueryValue(key, kClientValue, nullptr, buffer, &size) == registry::kSuccess) {
            // The reported size is capped at the buffer's 2048 bytes, so the span cannot reach
            // past it.
            const std::wstring candidate =
                registry::FromSzData(std::span(buffer).first(std::min(size, buffer.size())));
            // A missing or refused value falls through with the key still open, and the new id is
            // then written over it.
            if (IsAcceptedId(candidate)) {
                registry::CloseKey(key);
                return candidate;
            }
        }
    }

    // A new id is used for this run even when it cannot be stored.
    result = NewClientId();
    // An empty id is not stored, so a failure to make one leaves the registry value as it was.
    if (!result.empty())
        registry::SetValue(key, kClientValue, registry::kTypeSz, registry::ToSzData(result));
    registry::CloseKey(key);
    return result;
}

bool CGA::SendGACommon(const std::string& eventName) {
    LogPrintfA("CGA::SendGACommon", __FILE__, __LINE__, 1, "tran code guid:%s", clientId.c_str());

    // The same id serves as client, user and event id. data and document are declared before json,
    // which is given a pointer to one and the allocator of the other, so they outlive it.
    GAEventData data;
    data.clientId = clientId;
    data.uid = clientId;
    data.events.push_back(GAEventInfo{eventName, WideToUtf8(category), clientId});
    rapidjson::Document document(nullptr, 1024);
    CDownloaderGAJSONStruct json(&data, document.GetAllocator());
    const std::string body = JsonStructToString(json, document);

    IHttpBase* client = nullptr;
    // This is the only case that returns false. True means that a request was tried; the HTTP code
    // is logged but does not change the result.
    if (!CreateHttpInstance(&client, kHttpClient_WinHttp))
        return false;
    const std::string narrowUrl = WideToUtf8(url);
    static_cast<IWininetHttp*>(client)->Request(narrowUrl.c_str(), 1, body.c_str(),
                                                "Content-Type: application/json; charset=utf-8");
    const int code = client->GetHttpCode();

    LogPrintfA("CGA::SendGACommon", __FILE__, __LINE__, 1, "request url: %s",
               RemoveApiSecret(narrowUrl).c_str());
    LogPrintfA("CGA::SendGACommon", __FILE__, __LINE__, 1, "request info: %s", body.c_str());
    LogPrintfA("CGA::SendGACommon", __FILE__, __LINE__, 1, "request ret Code: %d", code);
    // The client is released through its own method rather than delete, and only after the HTTP
    // code has been read from it.
    client->FreeInstance();
    return true;
}

bool CGA::SendDownloaderStartInstall() {
    return SendGACommon("Downloader_Start_Install");
}

bool CGA::SendDownloaderInstalled() {
    return SendGACommon("Downloader_Installed");
}

bool CGA::SendInstalledSucceed() {
    return SendGACommon("Installed_Succeed");
}

std::wstring MakeGACollectUrl(const std::wstring& host, const std::wstring& measurementId,
                              const std::wstring& apiSecret) {
    // Only the two values are encoded; the host is inserted as given. An id of A&B appears as
    // measurement_id=A%26B and so stays one parameter.
    return L"https://" + host + L"/mp/collect?measurement_id=" + PercentEncode(measurementId) +
           L"&api_secret=" + PercentEncode(apiSecret);
}

std::wstring GetGACollectUrl() {
    return MakeGACollectUrl(norvane::settings::kGaHost, norvane::settings::kGaMeasurementId,
                            norvane::settings::kGaApiSecret);
}

std::string RemoveApiSecret(const std::string& url) {
    // Rebuilds the query without the secret: "h?a=1&api_secret=x&b=2" gives "h?a=1&b=2". An
    // address without a question mark is returned unchanged.
    const std::size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    std::string kept;
    std::size_t start = query + 1;
    while (start <= url.size()) {
        // For the last parameter find returns npos, which min turns into the length. start then
        // becomes the length plus 1 and ends the loop.
        const std::size_t end = std::min(url.find('&', start), url.size());
        const std::string param = url.substr(start, end - start);
        // Compares the whole name before '=', so "my_api_secret" is kept, while a bare
        // "api_secret" without a value is dropped. Empty parameters, as in "a&&b", vanish too.
        if (!param.empty() && param.substr(0, param.find('=')) != "api_secret")
            kept += (kept.empty() ? "" : "&") + param;
        start = end + 1;
    }
    // When nothing is kept the question mark goes as well: "h?api_secret=x" gives "h".
    return url.substr(0, kept.empty() ? query : query + 1) + kept;
}
