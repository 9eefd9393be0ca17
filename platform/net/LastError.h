// The calling thread's last error of the internet kits, in Windows' numbers, as
// GetLastError gives it after a failed WinHTTP or WinINet call.
#pragma once

#include <cstdint>

namespace netkit {

[[nodiscard]] uint32_t GetLastError();
void SetLastError(uint32_t error);

// Numbers that both kits share (WinHTTP and WinINet use the same values for these).
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;

}  // namespace netkit
