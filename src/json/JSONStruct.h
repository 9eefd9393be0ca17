// The JSON record family: each struct binds one plain record to a RapidJSON value, writing
// the record into a value or filling it from one. Structs live on the stack of the call
// that uses them, next to the document whose allocator they share.
#pragma once

#include <rapidjson/document.h>

#include <string>

class IJSONStruct {
public:
    using Allocator = rapidjson::Document::AllocatorType;

    // Fills the bound record from `value`.
    virtual void FromJson(const rapidjson::Value& value) = 0;
    // A value built from the bound record, allocated from `allocator`.
    virtual rapidjson::Value ToJson() = 0;

    // Appends the member at the end of `object`, name and value copied into `allocator`.
    void AddStringMember(rapidjson::Value& object, const std::string& name,
                         const std::string& value);

protected:
    IJSONStruct(void* target, Allocator& allocator) : allocator(allocator), target(target) {}
    // Structs are destroyed through their own type only.
    ~IJSONStruct() = default;

    // The document's own pool: Debian's RapidJSON allocator cannot be shared by copy, and
    // no struct outlives the document it works for.
    Allocator& allocator;
    void* target;  // not owned
};

// The pretty-printed UTF-8 text of the struct's value (four blanks per level, line feeds).
std::string JsonStructToString(IJSONStruct& jsonStruct, rapidjson::Document& document);
