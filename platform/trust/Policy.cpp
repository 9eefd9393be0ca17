#include "platform/trust/Policy.h"

#include <openssl/x509v3.h>

namespace trust::detail {

bool IsForCodeSigning(X509* cert) {
    const bool hasUsage = (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0;
    return hasUsage && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

}  // namespace trust::detail
