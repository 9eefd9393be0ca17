// The carousel reply: its status and the list of banner images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/JSONStruct.h"

struct ImageInfo {
    std::string url;  // the reply's bytes
    std::string md5;
};

struct ImageConfigResult {
    std::int32_t code = -1;  // 1 is success
    std::string message;
};

// Reads the "list" array of the reply's "data" object into a list of ImageInfo.
class ImageConfigInfoJSONStruct : public IJSONStruct {
public:
    ImageConfigInfoJSONStruct(std::vector<ImageInfo>* target, Allocator& allocator)
        : IJSONStruct(target, allocator) {}

    void FromJson(const rapidjson::Value& data) override;
    rapidjson::Value ToJson() override { return rapidjson::Value(rapidjson::kObjectType); }
};

// Reads one element of "list".
class ImageInfoJSONStruct : public IJSONStruct {
public:
    ImageInfoJSONStruct(ImageInfo* target, Allocator& allocator) : IJSONStruct(target, allocator) {}

    void FromJson(const rapidjson::Value& element) override;
    rapidjson::Value ToJson() override { return rapidjson::Value(rapidjson::kObjectType); }
};

// False on a JSON syntax error, with `result` and `images` untouched; true otherwise,
// whatever members were found. Members of another type than expected count as absent.
bool ParseImageConfigReply(ImageConfigResult& result, std::vector<ImageInfo>& images,
                           const std::string& text);
