#include "platform/trust/Trust.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "norvane/BuildSettings.h"
#include "platform/os/Utf8.h"
#include "platform/trust/Envelope.h"
#include "platform/trust/Policy.h"
#include "platform/trust/RangeBio.h"

namespace trust {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Freer {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// A signer list from CMS_get0_signers holds borrowed certificates: free the list only.
struct SignerList {
    STACK_OF(X509) * list = nullptr;
    ~SignerList() { sk_X509_free(list); }
};

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

Owned<X509_STORE> LoadRoots(const std::string& rootsFile) {
    Owned<X509_STORE> store(X509_STORE_new());
    if (!store)
        return nullptr;
    const int loaded = rootsFile.empty() ? X509_STORE_set_default_paths(store.get())
                                         : X509_STORE_load_file(store.get(), rootsFile.c_str());
    return loaded == 1 ? std::move(store) : nullptr;
}

constexpr int kMinRsaBits = 2048;

// MD5, SHA-1 and their elders: collisions can be made for them.
bool IsWeakDigest(int nid) {
    return nid == NID_md2 || nid == NID_md4 || nid == NID_md5 || nid == NID_md5_sha1 ||
           nid == NID_sha1;
}

// The digest of a signature algorithm (sha1WithRSAEncryption gives SHA-1); a bare key
// algorithm names none.
bool IsWeakSignatureAlgorithm(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(obj);
    int digest = NID_undef;
    int key = NID_undef;
    if (IsWeakDigest(nid))
        return true;
    return OBJ_find_sigid_algs(nid, &digest, &key) == 1 && IsWeakDigest(digest);
}

// The signer info's own digest and signature algorithms.
VerifyResult CheckSignerAlgorithms(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest,
                                 &signature);
        if ((digest != nullptr && IsWeakSignatureAlgorithm(digest)) ||
            (signature != nullptr && IsWeakSignatureAlgorithm(signature)))
            return VerifyResult::kWeakDigest;
    }
    return VerifyResult::kVerified;
}

// Every key of the verified chain, and every certificate's signature but the trust
// anchor's own, which vouches for nothing.
VerifyResult CheckChainStrength(STACK_OF(X509) * chain) {
    const int n = sk_X509_num(chain);
    for (int i = 0; i < n; ++i) {
        X509* cert = sk_X509_value(chain, i);
        EVP_PKEY* key = X509_get0_pubkey(cert);
        const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : NID_undef;
        if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) &&
            EVP_PKEY_get_bits(key) < kMinRsaBits)
            return VerifyResult::kWeakKey;
    }
    for (int i = 0; i < n; ++i) {
        X509* cert = sk_X509_value(chain, i);
        const bool anchor = i == n - 1 && (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
        int digest = NID_undef;
        if (!anchor && X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 &&
            IsWeakDigest(digest))
            return VerifyResult::kWeakDigest;
    }
    return VerifyResult::kVerified;
}

VerifyResult CheckChain(X509* signer, STACK_OF(X509) * untrusted, X509_STORE* store) {
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1)
        return VerifyResult::kUntrustedChain;
    if (X509_verify_cert(ctx.get()) != 1) {
        switch (X509_STORE_CTX_get_error(ctx.get())) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return VerifyResult::kExpired;
            default:
                return VerifyResult::kUntrustedChain;
        }
    }
    if (const VerifyResult r = CheckChainStrength(X509_STORE_CTX_get0_chain(ctx.get()));
        r != VerifyResult::kVerified)
        return r;
    if (!detail::IsForCodeSigning(signer))
        return VerifyResult::kWrongUsage;
    const bool hasKeyUsage = (X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0;
    if (hasKeyUsage && (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0)
        return VerifyResult::kNoDigitalSignatureUsage;
    return VerifyResult::kVerified;
}

VerifyResult Verify(int fd, const std::string& rootsFile) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return VerifyResult::kCannotRead;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kTrailerSize)
        return VerifyResult::kNoSignature;
    unsigned char trailer[kTrailerSize];
    if (!ReadAt(fd, trailer, kTrailerSize, fileSize - kTrailerSize))
        return VerifyResult::kCannotRead;
    const auto layout = ParseTrailer(trailer, fileSize);
    if (!layout)
        return VerifyResult::kNoSignature;

    std::vector<unsigned char> der(layout->signatureSize);
    if (!ReadAt(fd, der.data(), der.size(), layout->contentSize))
        return VerifyResult::kCannotRead;
    const unsigned char* p = der.data();
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms || p != der.data() + der.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return VerifyResult::kBadFormat;
    // A signature that carries its own content would vouch for that content, not the file.
    if (CMS_is_detached(cms.get()) != 1)
        return VerifyResult::kBadFormat;

    auto store = LoadRoots(rootsFile);
    if (!store)
        return VerifyResult::kNoRoots;

    detail::FileRange range{fd, 0, layout->contentSize, false};
    Owned<BIO> content(detail::NewFileRangeBio(&range));
    if (!content)
        return VerifyResult::kCannotRead;
    // The chain is checked below for code signing; CMS's own check would ask for e-mail use.
    const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    const int verified = CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, flags);
    if (range.failed)
        return VerifyResult::kCannotRead;
    if (verified != 1)
        return VerifyResult::kBadSignature;
    if (const VerifyResult r = CheckSignerAlgorithms(cms.get()); r != VerifyResult::kVerified)
        return r;

    SignerList signers{CMS_get0_signers(cms.get())};
    Owned<STACK_OF(X509)> certs(CMS_get1_certs(cms.get()));
    if (signers.list == nullptr || sk_X509_num(signers.list) == 0)
        return VerifyResult::kBadFormat;
    for (int i = 0; i < sk_X509_num(signers.list); ++i) {
        const VerifyResult r = CheckChain(sk_X509_value(signers.list, i), certs.get(), store.get());
        if (r != VerifyResult::kVerified)
            return r;
    }
    return VerifyResult::kVerified;
}

}  // namespace

const char* Describe(VerifyResult result) {
    switch (result) {
        case VerifyResult::kVerified:
            return "the signature is valid";
        case VerifyResult::kCannotRead:
            return "the file cannot be read";
        case VerifyResult::kNoSignature:
            return "the file carries no signature";
        case VerifyResult::kBadFormat:
            return "the signature is not a detached CMS signature";
        case VerifyResult::kBadSignature:
            return "the signature does not match the file's content";
        case VerifyResult::kUntrustedChain:
            return "the signer's certificate does not chain to a trusted root";
        case VerifyResult::kExpired:
            return "a certificate of the signer's chain has expired or is not yet valid";
        case VerifyResult::kWrongUsage:
            return "the signer's certificate is not for code signing";
        case VerifyResult::kNoRoots:
            return "the trusted roots cannot be loaded";
        case VerifyResult::kWeakKey:
            return "a certificate of the signer's chain has an RSA key shorter than 2048 bits";
        case VerifyResult::kWeakDigest:
            return "the signature or a certificate of the signer's chain uses MD5 or SHA-1";
        case VerifyResult::kNoDigitalSignatureUsage:
            return "the signer's key usage does not allow digital signatures";
    }
    return "unknown result";
}

std::string TrustedRootsFile() {
    if (const char* env = std::getenv("NORVANE_TRUST_BUNDLE"); env != nullptr && *env != '\0')
        return env;
    return norvane::settings::kTrustBundle;
}

VerifyResult VerifyFileSignature(const std::wstring& path) {
    return VerifyFileSignature(path, TrustedRootsFile());
}

VerifyResult VerifyFileSignature(const std::wstring& path, const std::string& rootsFile) {
    Fd file{::open(pathconv::ToNative(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return VerifyResult::kCannotRead;
    return VerifyOpenFileSignature(file.fd, rootsFile);
}

VerifyResult VerifyOpenFileSignature(int fd) {
    return VerifyOpenFileSignature(fd, TrustedRootsFile());
}

VerifyResult VerifyOpenFileSignature(int fd, const std::string& rootsFile) {
    if (fd < 0)
        return VerifyResult::kCannotRead;
    const VerifyResult result = Verify(fd, rootsFile);
    // Leave no failure behind on this thread's OpenSSL error queue for the next caller.
    ERR_clear_error();
    return result;
}

}  // namespace trust
