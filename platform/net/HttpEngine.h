// The HTTP/1.1 engine under the WinHTTP and WinINet work-alikes: one request and its
// response over a TCP connection, TLS when asked, through a proxy when one applies, with
// redirects followed and time-outs kept. It knows nothing of handles or error numbers;
// each kit maps a Fault to its own numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/ResponseTimer.h"
#include "platform/wire/ResponseParser.h"

namespace netkit {

// Why an engine step failed.
enum class Fault {
    None,
    InvalidArgument,  // a verb, target, host or header the engine will not put on the wire
    NameNotResolved,  // the host (or the proxy) did not resolve
    CannotConnect,    // no address accepted the connection, or the proxy refused the tunnel
    Timeout,          // a connect, send or receive time-out ran out
    ConnectionError,  // the peer reset or closed the connection before the message ended
    InvalidResponse,  // the reply is not HTTP/1.x or its framing is broken
    CertDate,         // the server's certificate is expired or not yet valid
    CertName,         // the server's certificate does not name the host
    CertUntrusted,    // the chain does not lead to a trusted root
    SecureFailure,    // any other TLS failure (protocol version, handshake)
    RedirectFailed,   // too many redirects, or a Location that cannot be followed
};

// Milliseconds; 0 or less waits without limit. A response's whole head must also arrive
// within the receive time-out (kUnboundedHeadMs when that is unlimited), and so must a
// TLS handshake.
struct Timeouts {
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};

struct ProxySetting {
    enum class Mode { Direct, Environment, Named };
    Mode mode = Mode::Direct;
    std::string named;   // "host:port" or "http://host:port" for Mode::Named
    std::string bypass;  // host list for Mode::Named, as no_proxy spells it
};

struct Endpoint {
    std::string host;  // name or IP literal, without port
    uint16_t port = 80;
    bool secure = false;
};

using Header = std::pair<std::string, std::string>;

// Case-insensitive comparison of header names.
bool NameEquals(std::string_view a, std::string_view b);

struct RequestPlan {
    std::string verb = "GET";
    std::string target = "/";     // origin form: path and query, already escaped
    std::vector<Header> headers;  // sent in this order; Host and the framing lines are ours
    std::string userAgent;        // sent when `headers` holds no User-Agent
    std::string body;
};

// The head of the final response: interim 1xx answers are passed over.
using ResponseHead = wire::ResponseHead;

struct Options {
    Timeouts timeouts;
    ProxySetting proxy;
    bool followRedirects = true;  // never from https to http
    int maxRedirects = 10;
    LowSpeedLimit lowSpeed;  // below it a body fails with Fault::Timeout
};

// The proxy that applies to a plain (secure = false) or TLS target, from `setting`:
// for Mode::Environment, https_proxy / http_proxy with no_proxy. Empty for a direct path.
std::optional<Endpoint> ProxyFor(const ProxySetting& setting, const Endpoint& target);

// Whether the environment names a proxy for either scheme.
bool IsProxyConfigured();

class Stream;

// One exchange: Send, then ReceiveHead, then the body through QueryAvailable / Read.
// Redirects are followed inside ReceiveHead, each on a fresh connection.
class Transaction {
public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    [[nodiscard]] bool Send(const Endpoint& endpoint, RequestPlan request, const Options& options);
    [[nodiscard]] bool ReceiveHead();
    const ResponseHead& Head() const { return parser_.Head(); }
    const Endpoint& CurrentEndpoint() const { return endpoint_; }

    // Bytes of the body that a Read can return at once; waits for some when none are
    // buffered. 0 once the body has ended.
    [[nodiscard]] bool QueryAvailable(size_t& available);
    // Up to `size` bytes of the body; 0 once it has ended.
    [[nodiscard]] bool Read(char* buffer, size_t size, size_t& got);

    Fault LastFault() const { return fault_; }

private:
    bool Fail(Fault fault);
    bool SendOnce();
    bool ReadHeadOnce(bool noBody);
    bool FollowRedirect(bool& followed);
    // Bytes from the connection, within the receive time-out, the head's deadline and
    // the body's lowest pace; 0 at its end, -1 with fault_ set on failure.
    long Receive(char* buffer, size_t size);
    // Receive into in_.
    long Fill();
    bool FillBuffer();
    size_t Buffered() const { return in_.size() - inPos_; }

    Endpoint endpoint_;
    RequestPlan request_;
    Options options_;
    std::unique_ptr<Stream> stream_;
    wire::ResponseParser parser_;
    ResponseTimer timer_;
    bool bodyDone_ = false;
    bool sent_ = false;
    int redirects_ = 0;
    std::string in_;       // bytes from the connection
    size_t inPos_ = 0;     // the first not yet given to the parser
    size_t readyPos_ = 0;  // body bytes the parser has given out and no Read has taken
    size_t readyLen_ = 0;
    Fault fault_ = Fault::None;
};

}  // namespace netkit
