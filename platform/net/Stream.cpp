#include "platform/net/Stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>  // getenv
#include <mutex>
#include <optional>

#include "platform/net/ResponseTimer.h"
#include "platform/wire/TlsClient.h"

namespace netkit {

namespace {

// One client context per trust setting: loading the roots is too slow to repeat for each
// connection, but a test that points SSL_CERT_FILE elsewhere must get a fresh one.
std::shared_ptr<SSL_CTX> ClientContext() {
    static std::mutex mutex;
    static std::shared_ptr<SSL_CTX> ctx;
    static std::string key;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::string now = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard lock(mutex);
    if (ctx && key == now)
        return ctx;
    wire::TlsContext made = wire::MakeTlsClientContext({});
    if (!made)
        return nullptr;
    SSL_CTX* c = made.release();
    // A peer that closes without close_notify ends the stream as plain TCP does; the
    // message framing above decides whether what came was complete.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(c, 1);
    ctx.reset(c, SSL_CTX_free);
    key = now;
    return ctx;
}

Fault FaultFromVerify(long result) {
    switch (wire::ClassifyVerifyResult(result)) {
        case wire::CertProblem::Date:
            return Fault::CertDate;
        case wire::CertProblem::Name:
            return Fault::CertName;
        case wire::CertProblem::Untrusted:
            return Fault::CertUntrusted;
        default:
            return Fault::SecureFailure;
    }
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer has
// gone; a kit must not end its host process for that, so TLS runs over this BIO, which
// sends with MSG_NOSIGNAL instead.
int BioWrite(BIO* bio, const char* data, int size) {
    // A retry flag left from an earlier call would make a real failure look like a socket that is
    // merely busy.
    BIO_clear_retry_flags(bio);
    long n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                    static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    long n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                    static_cast<size_t>(size), 0);
    // The flag is what SSL_get_error turns into SSL_ERROR_WANT_READ; without it, a socket with no
    // data yet would count as a broken connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes during the handshake and takes 0 as failure. Nothing is buffered here, so a
    // flush is done at once.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    // Built once, even when threads race to it, and kept for the life of the process, since BIOs
    // point to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netkit socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait never ends before its deadline.
int Remaining(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT32_MAX)) : 0;
}

// A configured time-out as a wait: 0 or less waits without limit.
int Bounded(int ms) {
    return ms > 0 ? ms : -1;
}

// The end of a wait of `ms` (-1: none) from now.
std::optional<Clock::time_point> DeadlineIn(int ms) {
    if (ms < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

int Remaining(const std::optional<Clock::time_point>& deadline) {
    return deadline ? Remaining(*deadline) : -1;
}

}  // namespace

Stream::~Stream() {
    // SSL_free also frees the BIO, but that BIO never closes the descriptor, so it is closed
    // separately.
    if (ssl_)
        SSL_free(static_cast<SSL*>(ssl_));
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<Stream> Stream::Connect(const std::string& host, uint16_t port,
                                        const Timeouts& timeouts, Fault& fault) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
        fault = Fault::NameNotResolved;
        return nullptr;
    }
    fault = Fault::CannotConnect;
    std::unique_ptr<Stream> stream;
    for (addrinfo* ai = list; ai && !stream; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol);
        if (fd < 0)
            continue;
        auto candidate = std::unique_ptr<Stream>(new Stream(fd, timeouts));
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS)
                continue;
            Fault waitFault = Fault::None;
            if (!candidate->Wait(true, Bounded(timeouts.connectMs), waitFault)) {
                fault = waitFault == Fault::Timeout ? Fault::Timeout : Fault::CannotConnect;
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        stream = std::move(candidate);
    }
    ::freeaddrinfo(list);
    if (stream)
        fault = Fault::None;
    return stream;
}

bool Stream::Wait(bool forWrite, int timeoutMs, Fault& fault) {
    auto deadline = DeadlineIn(timeoutMs);
    for (;;) {
        pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, Remaining(deadline));
        if (rc > 0)
            return true;
        if (rc == 0) {
            fault = Fault::Timeout;
            return false;
        }
        if (errno != EINTR) {
            fault = Fault::ConnectionError;
            return false;
        }
    }
}

bool Stream::StartTls(const std::string& host, Fault& fault) {
    auto ctx = ClientContext();
    SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
    if (!ssl) {
        fault = Fault::SecureFailure;
        return false;
    }
    ssl_ = ssl;
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) {
        fault = Fault::SecureFailure;
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl, bio, bio);
    if (!wire::PrepareTlsClient(ssl, host, true)) {
        fault = Fault::SecureFailure;
        return false;
    }
    // The whole handshake within the receive time-out: a server that trickles it must
    // not hold the connection for longer.
    auto deadline = DeadlineIn(timeouts_.receiveMs > 0 ? timeouts_.receiveMs : kUnboundedHeadMs);
    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!Wait(err == SSL_ERROR_WANT_WRITE, Remaining(deadline), fault))
                return false;
            continue;
        }
        long verify = SSL_get_verify_result(ssl);
        fault = verify != X509_V_OK ? FaultFromVerify(verify) : Fault::SecureFailure;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Stream::Write(std::string_view data, Fault& fault) {
    while (!data.empty()) {
        if (ssl_) {
            SSL* ssl = static_cast<SSL*>(ssl_);
            int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (!Wait(err == SSL_ERROR_WANT_WRITE, Bounded(timeouts_.sendMs), fault))
                    return false;
                continue;
            }
            ERR_clear_error();
            fault = Fault::ConnectionError;
            return false;
        }
        long n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fault = Fault::ConnectionError;
            return false;
        }
        if (!Wait(true, Bounded(timeouts_.sendMs), fault))
            return false;
    }
    return true;
}

long Stream::Read(char* buffer, size_t size, int waitMs, Fault& fault) {
    // One bound for the whole call: a TLS record trickled a byte at a time still ends it.
    auto deadline = DeadlineIn(waitMs);
    for (;;) {
        if (ssl_) {
            SSL* ssl = static_cast<SSL*>(ssl_);
            int n = SSL_read(ssl, buffer, static_cast<int>(size > 1 << 30 ? 1 << 30 : size));
            if (n > 0)
                return n;
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (!Wait(err == SSL_ERROR_WANT_WRITE, Remaining(deadline), fault))
                    return -1;
                continue;
            }
            ERR_clear_error();
            fault = Fault::ConnectionError;
            return -1;
        }
        long n = ::recv(fd_, buffer, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fault = Fault::ConnectionError;
            return -1;
        }
        if (!Wait(false, Remaining(deadline), fault))
            return -1;
    }
}

}  // namespace netkit
