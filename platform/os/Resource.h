// The module's own resources (skin zip, configuration zip, domain string, icon,
// version block), found by type and id in the resource section of an ELF file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace resource {

// The running executable's path (the module file name), empty when unknown.
[[nodiscard]] std::wstring ExecutablePath();

// The bytes of resource (type, id) in the ELF file at `modulePath`; empty when the file
// has no resource section or no such resource.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> Load(const std::wstring& modulePath,
                                                            std::string_view type,
                                                            std::uint32_t id);

// The same for the running executable; its section is read once and kept.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> LoadOwn(std::string_view type,
                                                               std::uint32_t id);

// The version block (resource "VERSION" 1): fixed file version, string table and
// whether a translation entry is present.
struct VersionBlock {
    std::array<std::uint16_t, 4> fileVersion{};  // major, minor, build, revision
    bool hasFixedVersion = false;
    bool hasTranslation = false;
    std::map<std::wstring, std::wstring> strings;  // "FileDescription", "ProductName", ...
};

inline constexpr std::string_view kVersionType = "VERSION";
inline constexpr std::uint32_t kVersionId = 1;

// Empty when the file has no version block.
[[nodiscard]] std::optional<VersionBlock> ReadVersionBlock(const std::wstring& modulePath);
[[nodiscard]] std::optional<VersionBlock> ParseVersionBlock(std::string_view text);

}  // namespace resource
