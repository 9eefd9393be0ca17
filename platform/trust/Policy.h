// What the check and the signing half both ask of a signer's certificate.
#pragma once

#include <openssl/x509.h>

namespace trust::detail {

// The certificate states the extended key usage and it includes code signing: a
// certificate without the extension is not a publisher's.
[[nodiscard]] bool IsForCodeSigning(X509* cert);

}  // namespace trust::detail
