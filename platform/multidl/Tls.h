// OpenSSL glue: the client context and sessions. OpenSSL reads the socket itself, ahead of
// the records asked for, into a large buffer: one receive then carries many records.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace multidl {

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// TLS 1.2 or later; with `verify`, the chain is checked against the system's roots (and
// SSL_CERT_FILE / SSL_CERT_DIR), plus `caFile` when given. Throws std::runtime_error.
SslCtxPtr MakeClientContext(bool verify, const std::string& caFile);

// What OpenSSL's reads of one socket may do. A receive goes to the socket only once the event
// loop has seen it readable, and a receive that comes back short marks it unreadable again:
// OpenSSL would otherwise ask the socket for the rest of each record as it trickles in.
struct TlsSocket {
    int fd = -1;
    bool readable = false;
};

// A client SSL over the connected, non-blocking socket in `io` (which must outlive it): SNI
// for names, host-name or IP-address check when `verify`.
SslPtr MakeClientSsl(SSL_CTX* ctx, const std::string& host, bool verify, TlsSocket* io);

}  // namespace multidl
