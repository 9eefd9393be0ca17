// The WinINet calls that the system makes beside its WinHTTP ones.
#pragma once

#include <cstdint>

#include "platform/net/LastError.h"

namespace wininet {

using netkit::GetLastError;

// Flags of InternetGetConnectedState.
inline constexpr uint32_t INTERNET_CONNECTION_LAN = 0x02;
inline constexpr uint32_t INTERNET_CONNECTION_PROXY = 0x04;

// There is no dial-up state to report: the machine counts as connected through its LAN,
// and through a proxy when https_proxy or http_proxy names one.
bool InternetGetConnectedState(uint32_t* flags, uint32_t reserved);

}  // namespace wininet
