/*
 * Checks the generated certificates with OpenSSL's own chain verification, loading each from its
 * PEM file and testing it against a store that holds just the test CA.
 */
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

// Null when the file is missing or holds no certificate; the caller frees the result.
X509* LoadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return c;
}

// Whether `leaf` verifies against the test CA alone, for the given purpose.
bool Verifies(const std::string& leaf, int purpose) {
    X509_STORE* store = X509_STORE_new();
    X509* ca = LoadCert(testsupport::Pki().ca.cert);
    // The store takes its own reference, so `ca` still has to be freed below.
    X509_STORE_add_cert(store, ca);
    X509* cert = LoadCert(leaf);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_free(ca);
    X509_STORE_free(store);
    return ok;
}

}  // namespace

// The other tests rely on each certificate failing for exactly its own reason.
TEST(TestPki, EachCertificateVerifiesOrFailsAsNamed) {
    const auto& pki = testsupport::Pki();
    EXPECT_TRUE(Verifies(pki.server.cert, X509_PURPOSE_SSL_SERVER));
    // No host name is given to the check, so a certificate for another name passes here.
    EXPECT_TRUE(Verifies(pki.wrongName.cert, X509_PURPOSE_SSL_SERVER));
    EXPECT_FALSE(Verifies(pki.expired.cert, X509_PURPOSE_SSL_SERVER));
    EXPECT_FALSE(Verifies(pki.selfSigned.cert, X509_PURPOSE_SSL_SERVER));
    EXPECT_FALSE(Verifies(pki.untrusted.cert, X509_PURPOSE_SSL_SERVER));
    // This purpose does not look at key usage, so only chain and dates count.
    EXPECT_TRUE(Verifies(pki.codeSigning.cert, X509_PURPOSE_ANY));
    EXPECT_FALSE(Verifies(pki.codeSigningExpired.cert, X509_PURPOSE_ANY));
}
