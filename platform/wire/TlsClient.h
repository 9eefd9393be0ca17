// The TLS client context that every connection of the kits starts from: TLS 1.2 or
// later, the chain checked against the system's roots (SSL_CERT_FILE adds a bundle, as
// SSL_CERT_DIR adds a folder), and per connection SNI and the host-name check.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace wire {

struct TlsContextFree {
    void operator()(SSL_CTX* ctx) const;
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;

struct TlsClientOptions {
    bool verify = true;                // check the chain (and, per connection, the name)
    std::string extraCaFile;           // a PEM bundle trusted besides the system's roots
    OSSL_LIB_CTX* library = nullptr;   // the OpenSSL library context to build in
    const char* properties = nullptr;  // its property query, with `library`
};

// A client context; null with `error` set when OpenSSL cannot make one or a root store
// named does not load.
[[nodiscard]] TlsContext MakeTlsClientContext(const TlsClientOptions& options,
                                              std::string* error = nullptr);

// Readies a connection's SSL before its handshake: SNI for a host name (never for an
// address), and with `verify` the name or address that the certificate must carry
// (no partial wildcards). False with `error` set when OpenSSL refuses.
[[nodiscard]] bool PrepareTlsClient(SSL* ssl, const std::string& host, bool verify,
                                    std::string* error = nullptr);

// Why a verified handshake was refused, from SSL_get_verify_result.
enum class CertProblem { None, Date, Name, Untrusted, Other };
[[nodiscard]] CertProblem ClassifyVerifyResult(long result);

// OpenSSL's error queue as text, and cleared.
std::string TlsErrorText();

}  // namespace wire
