#include "platform/wire/TlsClient.h"

#include <arpa/inet.h>  // inet_pton
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>  // getenv

namespace wire {

namespace {

bool Fail(std::string* error, const std::string& what) {
    if (error)
        *error = what + (ERR_peek_error() ? ": " + TlsErrorText() : std::string());
    ERR_clear_error();
    return false;
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TlsContextFree::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

std::string TlsErrorText() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

TlsContext MakeTlsClientContext(const TlsClientOptions& options, std::string* error) {
    TlsContext ctx(SSL_CTX_new_ex(options.library, options.library ? options.properties : nullptr,
                                  TLS_client_method()));
    if (!ctx) {
        Fail(error, "cannot create a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!options.verify) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        Fail(error, "cannot load the trusted roots");
        return nullptr;
    }
    // OpenSSL reads SSL_CERT_FILE instead of its own bundle file; the system's bundle is
    // loaded too, so that the variable adds roots rather than replacing them.
    const char* own = X509_get_default_cert_file();
    const char* env = std::getenv(X509_get_default_cert_file_env());
    if (env && *env && own && std::string(env) != own)
        SSL_CTX_load_verify_file(ctx.get(), own);  // a system without the bundle file is fine
    ERR_clear_error();
    if (!options.extraCaFile.empty() &&
        SSL_CTX_load_verify_file(ctx.get(), options.extraCaFile.c_str()) != 1) {
        Fail(error, "cannot load " + options.extraCaFile);
        return nullptr;
    }
    return ctx;
}

bool PrepareTlsClient(SSL* ssl, const std::string& host, bool verify, std::string* error) {
    bool ip = IsIpLiteral(host);
    if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return Fail(error, "cannot name the server");
    if (!verify)
        return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1)
        return Fail(error, "cannot set the host to check");
    return true;
}

CertProblem ClassifyVerifyResult(long result) {
    switch (result) {
        case X509_V_OK:
            return CertProblem::None;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CertProblem::Date;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertProblem::Name;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return CertProblem::Untrusted;
        default:
            return CertProblem::Other;
    }
}

}  // namespace wire
