// Certificates made at test time: a test CA, server certificates for 127.0.0.1 and
// localhost (good, wrong name, expired, self-signed, from an untrusted root) and
// code-signing certificates. Made once per process under a temporary folder.
#pragma once

#include <string>

namespace testsupport {

struct CertAndKey {
    std::string cert;  // PEM file path
    std::string key;   // PEM file path (unencrypted)
};

struct TestPki {
    std::string dir;         // the folder holding every file below
    CertAndKey ca;           // the trusted test root
    std::string caBundle;    // the test CA followed by the system roots (for SSL_CERT_FILE)
    CertAndKey server;       // CN/SAN 127.0.0.1 and localhost, signed by ca
    CertAndKey wrongName;    // SAN wrong.example only, signed by ca
    CertAndKey expired;      // 127.0.0.1, validity ended yesterday, signed by ca
    CertAndKey selfSigned;   // 127.0.0.1, signed by itself
    CertAndKey untrusted;    // 127.0.0.1, signed by untrustedCa
    CertAndKey untrustedCa;  // a root nobody trusts
    CertAndKey codeSigning;  // extended key usage codeSigning, signed by ca
    CertAndKey codeSigningExpired;
    CertAndKey noCodeSigningEku;  // a leaf signed by ca without the codeSigning usage
};

// The process's test PKI, made on first use (thread-safe).
const TestPki& Pki();

// Code-signing leaves under Pki().ca that a code-signing policy must tell apart; made on
// first use (RSA keys take a moment, so only the tests that need them pay for them).
struct PolicyPki {
    CertAndKey rsa512;  // RSA keys of these sizes
    CertAndKey rsa1024;
    CertAndKey rsa2048;
    CertAndKey sha1Signed;          // signed by the CA with SHA-1
    CertAndKey noDigitalSignature;  // key usage keyAgreement only
    CertAndKey noKeyUsage;          // no key usage extension at all
};
const PolicyPki& Policy();

}  // namespace testsupport
