// AES-GCM for the download's TLS records on the processor's vector AES units. OpenSSL 3.0
// has no AES-GCM for AVX-512 vector AES, and on a fast link its AES-NI code costs about as
// much as the kernel's receive; this provider plugs Intel's multi-buffer library in under
// OpenSSL's own record layer, so the protocol, its checks and its alerts stay OpenSSL's.
#pragma once

#include <openssl/types.h>

namespace multidl {

// A library context holding OpenSSL's default provider and, preferred for AES-128-GCM and
// AES-256-GCM, ours. nullptr without the library or without AVX-512 vector AES and carry-less
// multiply: elsewhere OpenSSL's AES-NI code is as fast, and stays in use. Uses outside the
// TLS 1.3 record shape (another IV length, the TLS 1.2 record controls) go to OpenSSL's own
// implementation inside the same context.
OSSL_LIB_CTX* GcmLibraryContext();

// The property query that prefers our implementation while it leaves every other algorithm
// to the default provider.
extern const char kGcmPreferred[];

}  // namespace multidl
