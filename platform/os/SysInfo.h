// Facts about the machine and the user that the Windows build asked of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sysinfo {

// The Program Files folder without a trailing separator: NORVANE_PROGRAM_FILES when set,
// else /opt for root and ~/.local/opt for an ordinary user; empty when unknown.
[[nodiscard]] std::wstring ProgramFilesFolder();

// Total free bytes of the volume holding `path` (its nearest existing folder), not the
// caller's quota; empty when it cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> FreeDiskBytes(const std::wstring& path);

// The user-interface language as a Windows language id, from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG (the first that is set); 1033 (en-US) when none maps.
[[nodiscard]] std::uint16_t UserDefaultUILanguage();

// Maps a locale name such as "zh_CN.UTF-8" or "pt_BR" to a Windows language id; 0 when unknown.
[[nodiscard]] std::uint16_t LanguageIdFromLocale(const std::string& locale);

// Windows processor architecture numbers: 9 AMD64, 6 IA64, 12 ARM64, 0 x86, 5 ARM,
// 0xFFFF unknown.
inline constexpr std::uint16_t kArchAmd64 = 9;
inline constexpr std::uint16_t kArchIa64 = 6;
inline constexpr std::uint16_t kArchArm64 = 12;
[[nodiscard]] std::uint16_t NativeArchitecture();
[[nodiscard]] std::uint16_t ArchitectureFromMachine(const std::string& machine);

// PRETTY_NAME of /etc/os-release (or of the file named by NORVANE_OS_RELEASE); empty when
// missing or longer than `maxChars` characters.
[[nodiscard]] std::wstring OsProductName(std::size_t maxChars = 1023);

}  // namespace sysinfo
