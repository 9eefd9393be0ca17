/*
 * Turns an analytics record into a JSON tree, built from the inside out: a nested value is filled
 * first and then moved into its parent. An empty event list still gives an "events" array, with
 * nothing in it.
 */
#include "json/GAJSONStruct.h"

rapidjson::Value CDownloaderGAJSONStruct::ToJson() {
    const GAEventData& data = *static_cast<const GAEventData*>(target);

    rapidjson::Value root(rapidjson::kObjectType);
    AddStringMember(root, "client_id", data.clientId);

    rapidjson::Value userProperties(rapidjson::kObjectType);
    rapidjson::Value uid(rapidjson::kObjectType);
    AddStringMember(uid, "value", data.uid);
    // AddMember takes over the contents of uid and leaves it null, so its members must be in place
    // before this.
    userProperties.AddMember("uid", uid, allocator);
    root.AddMember("user_properties", userProperties, allocator);

    rapidjson::Value events(rapidjson::kArrayType);
    for (const GAEventInfo& info : data.events) {
        rapidjson::Value event(rapidjson::kObjectType);
        AddStringMember(event, "name", info.name);
        rapidjson::Value params(rapidjson::kObjectType);
        AddStringMember(params, "event_category", info.category);
        AddStringMember(params, "event_label", info.label);
        event.AddMember("params", params, allocator);
        events.PushBack(event, allocator);
    }
    root.AddMember("events", events, allocator);
    return root;
}
