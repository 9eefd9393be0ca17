#include "platform/net/WinInet.h"

#include "platform/net/HttpEngine.h"

namespace wininet {

bool InternetGetConnectedState(uint32_t* flags, uint32_t reserved) {
    if (!flags || reserved != 0) {
        netkit::SetLastError(netkit::ERROR_INVALID_PARAMETER);
        return false;
    }
    *flags =
        INTERNET_CONNECTION_LAN | (netkit::IsProxyConfigured() ? INTERNET_CONNECTION_PROXY : 0);
    return true;
}

}  // namespace wininet
