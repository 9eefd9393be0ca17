/*
 * Appends string members to JSON objects and prints a struct's whole value as text, through the
 * document that lends its allocator.
 */
#include "json/JSONStruct.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

void IJSONStruct::AddStringMember(rapidjson::Value& object, const std::string& name,
                                  const std::string& value) {
    // The explicit length keeps a NUL inside the string.
    rapidjson::Value n(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator);
    rapidjson::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    object.AddMember(n, v, allocator);
}

std::string JsonStructToString(IJSONStruct& jsonStruct, rapidjson::Document& document) {
    rapidjson::Value value = jsonStruct.ToJson();
    // The copy replaces whatever the document held before.
    document.CopyFrom(value, document.GetAllocator());
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}
