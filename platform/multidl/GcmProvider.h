// AES-GCM for the download's TLS records on Intel's multi-buffer library. OpenSSL 3.0 has no
// AES-GCM for AVX-512 vector AES, and on a fast link its AES-NI code costs about as much as
// the kernel's receive; this provider plugs the library in under OpenSSL's own record layer,
// so the protocol, its checks and its alerts stay OpenSSL's.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace multidl {

// The code that opens the records: OpenSSL's own, or the library's for one architecture.
enum class GcmCode { openssl, sse, avx2, avx512 };

// "OpenSSL", "SSE", "AVX2", "AVX-512".
const char* GcmCodeName(GcmCode code);

// Whether this build and processor run `code`; OpenSSL's always runs.
[[nodiscard]] bool GcmRuns(GcmCode code);

// The code the engine uses: the library's where it measured faster than OpenSSL's on this
// kind of processor, else OpenSSL's. NORVANE_AES_GCM ("openssl", "sse", "avx2", "avx512")
// names another, if it runs here, so that the benchmark can measure each.
GcmCode GcmEngineCode();

// A library context holding OpenSSL's default provider and, preferred for AES-128-GCM and
// AES-256-GCM, ours on `code`. nullptr for OpenSSL's code or for one that does not run here.
// Uses outside the TLS 1.3 record shape (another IV length, the TLS 1.2 record controls,
// encryption) go to OpenSSL's own implementation inside the same context.
OSSL_LIB_CTX* GcmLibraryContext(GcmCode code);

// Bytes of record that `code` has opened in this process: what shows which code served.
uint64_t GcmBytesOpened(GcmCode code);

// The property query that prefers our implementation while it leaves every other algorithm
// to the default provider.
extern const char kGcmPreferred[];

}  // namespace multidl
