// A TCP connection, optionally under TLS, with each connect, send and read bounded by a
// time-out and the TLS handshake as a whole by the receive time-out. Internal to the kit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/HttpEngine.h"

namespace netkit {

class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Resolves `host` and connects to the first address that answers within the
    // connect time-out. Null with `fault` set when none does.
    static std::unique_ptr<Stream> Connect(const std::string& host, uint16_t port,
                                           const Timeouts& timeouts, Fault& fault);

    // TLS 1.2 or later over this connection: SNI for a host name, the chain checked
    // against the default roots (SSL_CERT_FILE adds its bundle), the name checked.
    [[nodiscard]] bool StartTls(const std::string& host, Fault& fault);

    [[nodiscard]] bool Write(std::string_view data, Fault& fault);
    // Some bytes into `buffer`, waiting at most `waitMs` in all (-1: without limit); 0 at
    // the end of the stream. -1 with `fault` on failure (Fault::Timeout when none came).
    long Read(char* buffer, size_t size, int waitMs, Fault& fault);

private:
    Stream(int fd, const Timeouts& timeouts) : fd_(fd), timeouts_(timeouts) {}
    // `timeoutMs` -1 waits without limit.
    bool Wait(bool forWrite, int timeoutMs, Fault& fault);

    int fd_ = -1;
    Timeouts timeouts_;
    void* ssl_ = nullptr;  // SSL*
};

}  // namespace netkit
