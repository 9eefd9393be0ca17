// A real nginx for tests: started as the current user on 127.0.0.1 with ports chosen at
// start, serving one folder over HTTPS (the test PKI's server certificate) and, when asked,
// over plain HTTP too. Byte ranges are on. Everything nginx writes (config, pid, logs,
// temporary files) lives in a temporary folder of its own; the destructor stops nginx and
// removes that folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

struct NginxOptions {
    std::string root{};      // the folder served at "/"
    bool plainHttp = false;  // also listen for plain HTTP on a second port
    int workers = 1;         // worker processes
    // Extra directives placed inside each server block, for example
    //   "location /noranges/ { max_ranges 0; }"
    //   "location = /hop1 { return 302 /hop2; }"
    std::string serverConfig{};
    // Extra directives placed in the http block.
    std::string httpConfig{};
    // Certificate and key the HTTPS server presents; empty means Pki().server.
    std::string certFile{};
    std::string keyFile{};
    // The TLS versions the HTTPS server speaks.
    std::string tlsProtocols = "TLSv1.2 TLSv1.3";
};

class NginxServer {
public:
    // Starts nginx and returns once it accepts connections; throws std::runtime_error with
    // nginx's error log when it cannot be started.
    explicit NginxServer(NginxOptions options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    uint16_t httpsPort() const { return httpsPort_; }
    uint16_t httpPort() const { return httpPort_; }  // 0 without plainHttp

    // "https://127.0.0.1:PORT" + path (path starts with "/").
    std::string httpsUrl(const std::string& path) const;
    // "http://127.0.0.1:PORT" + path; only with plainHttp.
    std::string httpUrl(const std::string& path) const;

    // The folder holding nginx's config, logs and temporary files.
    const std::string& dir() const { return dir_; }
    std::string errorLog() const;

private:
    void startOnce();
    void stop();

    NginxOptions options_;
    std::string dir_;
    uint16_t httpsPort_ = 0;
    uint16_t httpPort_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
