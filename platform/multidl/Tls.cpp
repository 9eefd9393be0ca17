#include "platform/multidl/Tls.h"

#include "platform/multidl/GcmProvider.h"
#include "platform/wire/TlsClient.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>

#include <cstring>
#include <stdexcept>

namespace multidl {
namespace {

// The most one recv brings: what a wake-up finds queued; every connection holds one.
constexpr size_t kReadBuffer = 64 * 1024;

int SocketRead(BIO* bio, char* dst, size_t len, size_t* got) {
    auto* io = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Answers "try again" without a system call once the socket is known to be drained. The BIO
    // only ever clears this flag, so the TlsSocket's owner has to set it when more data arrives.
    if (!io->readable) {
        BIO_set_retry_read(bio);
        return 0;
    }
    for (;;) {
        ssize_t n = ::recv(io->fd, dst, len, 0);
        if (n > 0) {
            // A short read means the socket is empty for now: 5000 bytes into a 65536-byte buffer
            // clears the flag and saves a recv that would likely return EAGAIN.
            if (size_t(n) < len)
                io->readable = false;
            *got = size_t(n);
            return 1;
        }
        if (n == 0)
            return 0;  // end of stream
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io->readable = false;
            BIO_set_retry_read(bio);
        }
        return 0;
    }
}

int SocketWrite(BIO* bio, const char* src, size_t len, size_t* put) {
    auto* io = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        ssize_t n = ::send(io->fd, src, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *put = size_t(n);
            return 1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return 0;
    }
}

// Flush must report success, because the handshake flushes its output and takes 0 as failure;
// nothing is buffered here.
long SocketCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that isn't marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "multidl");
        BIO_meth_set_read_ex(m, SocketRead);
        BIO_meth_set_write_ex(m, SocketWrite);
        BIO_meth_set_ctrl(m, SocketCtrl);
        BIO_meth_set_create(m, SocketCreate);
        return m;
    }();
    return method;
}

}  // namespace

SslCtxPtr MakeClientContext(bool verify, const std::string& caFile) {
    OSSL_LIB_CTX* lib = GcmLibraryContext(GcmEngineCode());
    std::string error;
    wire::TlsContext shared = wire::MakeTlsClientContext(
        {.verify = verify, .extraCaFile = caFile, .library = lib, .properties = kGcmPreferred},
        &error);
    if (!shared)
        throw std::runtime_error(error);
    SslCtxPtr ctx(shared.release());
    // AES-128-GCM first, as browsers offer it: as safe for a download and cheaper per byte.
    SSL_CTX_set_ciphersuites(ctx.get(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    // Buffers go back while a connection has nothing pending: the loop serves one connection
    // at a time, so most of the eight would otherwise hold memory they are not using.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    ERR_clear_error();
    return ctx;
}

SslPtr MakeClientSsl(SSL_CTX* ctx, const std::string& host, bool verify, TlsSocket* io) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl)
        throw std::runtime_error("cannot create TLS session: " + wire::TlsErrorText());
    std::string error;
    if (!wire::PrepareTlsClient(ssl.get(), host, verify, &error))
        throw std::runtime_error(error);
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr)
        throw std::runtime_error("cannot create TLS transport: " + wire::TlsErrorText());
    BIO_set_data(bio, io);
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), kReadBuffer);
    SSL_set_connect_state(ssl.get());
    return ssl;
}

}  // namespace multidl
