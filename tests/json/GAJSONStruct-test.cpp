/*
 * Pins the exact text of the analytics event body: member order, four-space indent, line breaks
 * and escaping. Test data goes through Body, which builds the JSON tree from a GAEventData and
 * turns it into a string. Whole bodies are compared first, then single string values cut out of a
 * body by CategoryLine.
 */
#include "json/GAJSONStruct.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tree is built with the document's allocator, so the document is declared first and outlives
// it. The struct takes a pointer to non-const data, hence the copy.
std::string Body(const GAEventData& data) {
    rapidjson::Document document(nullptr, 1024);
    GAEventData copy = data;
    CDownloaderGAJSONStruct json(&copy, document.GetAllocator());
    return JsonStructToString(json, document);
}

// One id serves as client id, user id and event label, so the expected text repeats it three
// times.
GAEventData OneEvent(const std::string& id, const std::string& name, const std::string& category) {
    return GAEventData{id, id, {GAEventInfo{name, category, id}}};
}

TEST(GAJSONStruct, BodyOfEachEventIsTheSeventeenLines) {
    const std::string id = "0A1B2C3D-4E5F-4a7b-8C9D-0E1F2A3B4C5D";
    for (const char* name :
         {"Downloader_Start_Install", "Downloader_Installed", "Installed_Succeed"}) {
        SCOPED_TRACE(name);
        const std::string expected =
            std::string() +
            "{\n"
            "    \"client_id\": \"" +
            id +
            "\",\n"
            "    \"user_properties\": {\n"
            "        \"uid\": {\n"
            "            \"value\": \"" +
            id +
            "\"\n"
            "        }\n"
            "    },\n"
            "    \"events\": [\n"
            "        {\n"
            "            \"name\": \"" +
            name +
            "\",\n"
            "            \"params\": {\n"
            "                \"event_category\": \"Norvane Player (Windows version)\",\n"
            "                \"event_label\": \"" +
            id +
            "\"\n"
            "            }\n"
            "        }\n"
            "    ]\n"
            "}";
        EXPECT_EQ(Body(OneEvent(id, name, "Norvane Player (Windows version)")), expected);
    }
}

// Nothing is left out when data is missing: empty ids are written as empty strings and an empty
// list as [] on one line. With two events, the distinct values show which field lands where.
TEST(GAJSONStruct, EmptyIdsAndNoOrSeveralEvents) {
    EXPECT_EQ(Body(GAEventData{}),
              "{\n"
              "    \"client_id\": \"\",\n"
              "    \"user_properties\": {\n"
              "        \"uid\": {\n"
              "            \"value\": \"\"\n"
              "        }\n"
              "    },\n"
              "    \"events\": []\n"
              "}");
    GAEventData two{"c", "u", {GAEventInfo{"a", "x", "l1"}, GAEventInfo{"b", "y", "l2"}}};
    EXPECT_EQ(Body(two),
              "{\n"
              "    \"client_id\": \"c\",\n"
              "    \"user_properties\": {\n"
              "        \"uid\": {\n"
              "            \"value\": \"u\"\n"
              "        }\n"
              "    },\n"
              "    \"events\": [\n"
              "        {\n"
              "            \"name\": \"a\",\n"
              "            \"params\": {\n"
              "                \"event_category\": \"x\",\n"
              "                \"event_label\": \"l1\"\n"
              "            }\n"
              "        },\n"
              "        {\n"
              "            \"name\": \"b\",\n"
              "            \"params\": {\n"
              "                \"event_category\": \"y\",\n"
              "                \"event_label\": \"l2\"\n"
              "            }\n"
              "        }\n"
              "    ]\n"
              "}");
}

// The category line of the body, without its indent and trailing comma.
std::string CategoryLine(const std::string& category) {
    const std::string body = Body(OneEvent("id", "e", category));
    const std::string key = "\"event_category\": ";
    const auto start = body.find(key);
    // The value runs from the end of the key to the next comma and line break. For a/b the key
    // takes 18 characters and the comma stands 23 after the key's start, leaving 5: the text with
    // its quotes. A line break inside the value is escaped, so it cannot end the search early.
    return body.substr(start + key.size(), body.find(",\n", start) - start - key.size());
}

TEST(GAJSONStruct, StringsAreEscapedAsJsonAndOtherBytesKept) {
    // Both fields are std::string so that a NUL can sit inside; such cases pass their length
    // explicitly, 7 for "nul\0end".
    struct Case {
        std::string category;
        std::string written;
    } cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a/b", R"("a/b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\x7f\""},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9", "\"\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9\""},
        {"\xFF\xFE", "\"\xFF\xFE\""},  // not UTF-8: still written as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(CategoryLine(c.category), c.written) << testing::PrintToString(c.category);
}

}  // namespace
