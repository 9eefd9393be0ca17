// The analytics event body: one Measurement Protocol request with its events.
#pragma once

#include <string>
#include <vector>

#include "json/JSONStruct.h"

struct GAEventInfo {
    std::string name;
    std::string category;
    std::string label;
};

struct GAEventData {
    std::string clientId;
    std::string uid;
    std::vector<GAEventInfo> events;
};

class CDownloaderGAJSONStruct : public IJSONStruct {
public:
    CDownloaderGAJSONStruct(GAEventData* target, Allocator& allocator)
        : IJSONStruct(target, allocator) {}

    // The body is only ever written.
    void FromJson(const rapidjson::Value&) override {}
    rapidjson::Value ToJson() override;
};
