#include "json/ImageConfigJSONStruct.h"

namespace {

// The first member of that name, when it exists; `object` must be an object.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// String values count up to their first NUL.
const char* StringMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* v = Member(object, name);
    return v && v->IsString() ? v->GetString() : nullptr;
}

}  // namespace

void ImageConfigInfoJSONStruct::FromJson(const rapidjson::Value& data) {
    if (!data.IsObject())
        return;
    const rapidjson::Value* list = Member(data, "list");
    if (!list || !list->IsArray())
        return;
    auto& images = *static_cast<std::vector<ImageInfo>*>(target);
    for (const rapidjson::Value& element : list->GetArray()) {
        ImageInfo info;
        ImageInfoJSONStruct(&info, allocator).FromJson(element);
        images.push_back(info);
    }
}

void ImageInfoJSONStruct::FromJson(const rapidjson::Value& element) {
    if (!element.IsObject())
        return;
    auto& info = *static_cast<ImageInfo*>(target);
    if (const char* url = StringMember(element, "url"))
        info.url = url;
    if (const char* md5 = StringMember(element, "md5"))
        info.md5 = md5;
}

bool ParseImageConfigReply(ImageConfigResult& result, std::vector<ImageInfo>& images,
                           const std::string& text) {
    rapidjson::Document document;
    // Strict JSON as the default flags read it, parsed without recursion so that a deeply
    // nested reply cannot exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (document.HasParseError())
        return false;
    if (!document.IsObject())
        return true;
    if (const rapidjson::Value* code = Member(document, "code"); code && code->IsInt())
        result.code = code->GetInt();
    if (const char* message = StringMember(document, "message"))
        result.message = message;
    if (const rapidjson::Value* data = Member(document, "data"); data && data->IsObject())
        ImageConfigInfoJSONStruct(&images, document.GetAllocator()).FromJson(*data);
    return true;
}
