// libFuzzer target: the carousel reply parser on any bytes. Besides crashes and leaks it
// checks that the parser agrees with RapidJSON's recursive parser under the default flags.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/ImageConfigJSONStruct.h"

namespace {

// What the reply holds, read from a document parsed the default way.
void Expected(const rapidjson::Document& doc, ImageConfigResult& result,
              std::vector<ImageInfo>& images) {
    if (!doc.IsObject())
        return;
    auto code = doc.FindMember("code");
    if (code != doc.MemberEnd() && code->value.IsInt())
        result.code = code->value.GetInt();
    auto message = doc.FindMember("message");
    if (message != doc.MemberEnd() && message->value.IsString())
        result.message = message->value.GetString();
    auto data = doc.FindMember("data");
    if (data == doc.MemberEnd() || !data->value.IsObject())
        return;
    auto list = data->value.FindMember("list");
    if (list == data->value.MemberEnd() || !list->value.IsArray())
        return;
    for (const auto& e : list->value.GetArray()) {
        ImageInfo info;
        if (e.IsObject()) {
            auto url = e.FindMember("url");
            if (url != e.MemberEnd() && url->value.IsString())
                info.url = url->value.GetString();
            auto md5 = e.FindMember("md5");
            if (md5 != e.MemberEnd() && md5->value.IsString())
                info.md5 = md5->value.GetString();
        }
        images.push_back(info);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ImageConfigResult result;
    std::vector<ImageInfo> images;
    const bool ok = ParseImageConfigReply(result, images, text);
    if (!ok && (result.code != -1 || !result.message.empty() || !images.empty()))
        std::abort();

    // The recursive parser needs stack per level; small inputs keep it well inside.
    if (size > 2048)
        return 0;
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (ok == doc.HasParseError())
        std::abort();
    ImageConfigResult expected;
    std::vector<ImageInfo> expectedImages;
    Expected(doc, expected, expectedImages);
    if (expected.code != result.code || expected.message != result.message ||
        expectedImages.size() != images.size())
        std::abort();
    for (std::size_t i = 0; i < images.size(); ++i)
        if (images[i].url != expectedImages[i].url || images[i].md5 != expectedImages[i].md5)
            std::abort();
    return 0;
}
