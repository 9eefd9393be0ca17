#include "support/TestPki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// A key and its certificate, freed when it goes.
struct Made {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Made() = default;
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    // The source is left with null pointers, which OpenSSL's free functions ignore, so each object
    // is freed once.
    Made(Made&& o) noexcept : key(o.key), cert(o.cert) { o.key = nullptr, o.cert = nullptr; }
    ~Made() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

EVP_PKEY* NewKey(unsigned rsaBits = 0) {
    EVP_PKEY* key = rsaBits != 0 ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256");
    if (key == nullptr)
        throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

// The context names issuer and subject because some values are computed from them, such as "hash"
// from the subject's public key. That key must be set first.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        throw std::runtime_error("bad extension");
    // The certificate gets a copy, -1 meaning at the end, so `ext` is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// How a leaf differs from the usual one.
struct Variant {
    unsigned rsaBits = 0;                                // 0: an EC P-256 key
    const EVP_MD* (*digest)() = EVP_sha256;              // the issuer's signature digest
    const char* keyUsage = "critical,digitalSignature";  // null: no extension
};

// Makes a certificate for `cn`; a null issuer makes it self-signed.
Made MakeCert(const char* cn, const Made* issuer, bool isCa, const char* san, const char* eku,
              long notBeforeDays, long notAfterDays, const Variant& variant = {}) {
    static std::atomic<long> serial{1};
    Made m;
    m.key = NewKey(variant.rsaBits);
    m.cert = X509_new();
    X509_set_version(m.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(m.cert), notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(m.cert), notAfterDays * 86400L);
    X509_set_pubkey(m.cert, m.key);
    X509_NAME* name = X509_get_subject_name(m.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Norvane Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* issuerCert = issuer ? issuer->cert : m.cert;
    EVP_PKEY* issuerKey = issuer ? issuer->key : m.key;
    X509_set_issuer_name(m.cert, X509_get_subject_name(issuerCert));
    AddExt(m.cert, issuerCert, NID_basic_constraints,
           isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (isCa)
        AddExt(m.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    else if (variant.keyUsage != nullptr)
        AddExt(m.cert, issuerCert, NID_key_usage, variant.keyUsage);
    AddExt(m.cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
        AddExt(m.cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (san != nullptr)
        AddExt(m.cert, issuerCert, NID_subject_alt_name, san);
    if (eku != nullptr)
        AddExt(m.cert, issuerCert, NID_ext_key_usage, eku);
    if (X509_sign(m.cert, issuerKey, variant.digest()) == 0)
        throw std::runtime_error("X509_sign failed");
    return m;
}

CertAndKey Save(const Made& m, const std::string& dir, const std::string& stem) {
    CertAndKey out{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
    FILE* f = std::fopen(out.cert.c_str(), "w");
    PEM_write_X509(f, m.cert);
    std::fclose(f);
    f = std::fopen(out.key.c_str(), "w");
    PEM_write_PrivateKey(f, m.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TestPki Build() {
    TestPki pki;
    char tmpl[] = "/tmp/norvane-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    pki.dir = tmpl;
    const char* local = "DNS:localhost,IP:127.0.0.1";
    const char* serverEku = "serverAuth";
    Made ca = MakeCert("Norvane Test Root", nullptr, true, nullptr, nullptr, -1, 3650);
    Made untrustedCa =
        MakeCert("Norvane Untrusted Root", nullptr, true, nullptr, nullptr, -1, 3650);
    pki.ca = Save(ca, pki.dir, "ca");
    pki.untrustedCa = Save(untrustedCa, pki.dir, "untrusted-ca");
    pki.server =
        Save(MakeCert("127.0.0.1", &ca, false, local, serverEku, -1, 365), pki.dir, "server");
    pki.wrongName =
        Save(MakeCert("wrong.example", &ca, false, "DNS:wrong.example", serverEku, -1, 365),
             pki.dir, "wrong-name");
    pki.expired =
        Save(MakeCert("127.0.0.1", &ca, false, local, serverEku, -30, -1), pki.dir, "expired");
    pki.selfSigned = Save(MakeCert("127.0.0.1", nullptr, false, local, serverEku, -1, 365), pki.dir,
                          "self-signed");
    pki.untrusted = Save(MakeCert("127.0.0.1", &untrustedCa, false, local, serverEku, -1, 365),
                         pki.dir, "untrusted");
    pki.codeSigning =
        Save(MakeCert("Norvane Test Publisher", &ca, false, nullptr, "codeSigning", -1, 365),
             pki.dir, "code-signing");
    pki.codeSigningExpired =
        Save(MakeCert("Norvane Expired Publisher", &ca, false, nullptr, "codeSigning", -30, -1),
             pki.dir, "code-signing-expired");
    pki.noCodeSigningEku =
        Save(MakeCert("Norvane Server As Publisher", &ca, false, nullptr, serverEku, -1, 365),
             pki.dir, "no-code-signing");

    // The bundle a client trusts through SSL_CERT_FILE: the test CA plus the system roots.
    pki.caBundle = pki.dir + "/bundle.pem";
    std::ofstream bundle(pki.caBundle, std::ios::binary);
    // PEM blocks can simply follow one another in a file. Without the system file the bundle holds
    // just the test CA.
    bundle << ReadFile(pki.ca.cert);
    const char* systemRoots = "/etc/ssl/certs/ca-certificates.crt";
    if (std::filesystem::exists(systemRoots))
        bundle << ReadFile(systemRoots);
    return pki;
}

}  // namespace

namespace {

// The test CA again, read back from its files.
Made LoadCa(const TestPki& pki) {
    Made ca;
    FILE* f = std::fopen(pki.ca.key.c_str(), "r");
    if (f != nullptr) {
        ca.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    f = std::fopen(pki.ca.cert.c_str(), "r");
    if (f != nullptr) {
        ca.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    if (ca.key == nullptr || ca.cert == nullptr)
        throw std::runtime_error("cannot read the test CA back");
    return ca;
}

PolicyPki BuildPolicy() {
    const TestPki& pki = Pki();
    const Made ca = LoadCa(pki);
    auto leaf = [&](const char* stem, const Variant& v) {
        return Save(MakeCert(stem, &ca, false, nullptr, "codeSigning", -1, 365, v), pki.dir,
                    std::string("policy-") + stem);
    };
    PolicyPki policy;
    policy.rsa512 = leaf("rsa512", {512});
    policy.rsa1024 = leaf("rsa1024", {1024});
    policy.rsa2048 = leaf("rsa2048", {2048});
    policy.sha1Signed = leaf("sha1", {0, EVP_sha1});
    policy.noDigitalSignature = leaf("key-agreement", {0, EVP_sha256, "critical,keyAgreement"});
    policy.noKeyUsage = leaf("no-key-usage", {0, EVP_sha256, nullptr});
    return policy;
}

}  // namespace

const PolicyPki& Policy() {
    static std::once_flag once;
    static PolicyPki policy;
    std::call_once(once, [] { policy = BuildPolicy(); });
    return policy;
}

const TestPki& Pki() {
    static std::once_flag once;
    static TestPki pki;
    // If the build throws, the flag stays unset and the next call tries again in a new folder.
    std::call_once(once, [] { pki = Build(); });
    return pki;
}

}  // namespace testsupport
