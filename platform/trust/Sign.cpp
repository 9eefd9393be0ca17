#include "platform/trust/Sign.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/trust/Envelope.h"
#include "platform/trust/Policy.h"
#include "platform/trust/RangeBio.h"

namespace trust {
namespace {

struct Freer {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool Fail(std::string* error, std::string text) {
    if (error != nullptr)
        *error = std::move(text);
    ERR_clear_error();
    return false;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `from` into `to` in pieces; the number of bytes copied, or -1.
std::int64_t CopyAll(int from, int to) {
    std::vector<unsigned char> buffer(1 << 16);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(n)))
            return -1;
        total += n;
    }
}

Owned<STACK_OF(X509)> ReadChain(const std::string& path, bool* ok) {
    *ok = true;
    Owned<STACK_OF(X509)> chain(sk_X509_new_null());
    if (path.empty() || !chain)
        return chain;
    Owned<BIO> in(BIO_new_file(path.c_str(), "r"));
    if (!in) {
        *ok = false;
        return chain;
    }
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), cert);
    // The loop ends at the end of the bundle, which leaves a "no start line" behind.
    ERR_clear_error();
    *ok = sk_X509_num(chain.get()) > 0;
    return chain;
}

}  // namespace

bool SignFile(const std::string& in, const std::string& out, const SignRequest& request,
              std::string* error) {
    Owned<EVP_PKEY> key;
    if (Owned<BIO> f(BIO_new_file(request.keyFile.c_str(), "r")); f)
        key.reset(PEM_read_bio_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key)
        return Fail(error, "cannot read the private key " + request.keyFile);
    Owned<X509> cert;
    if (Owned<BIO> f(BIO_new_file(request.certFile.c_str(), "r")); f)
        cert.reset(PEM_read_bio_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return Fail(error, "cannot read the certificate " + request.certFile);
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return Fail(error, "the private key does not belong to the certificate");
    if (request.requireCodeSigningUsage && !detail::IsForCodeSigning(cert.get()))
        return Fail(
            error,
            "the certificate " + request.certFile +
                " is not for code signing (no codeSigning extended key usage): the downloader "
                "would refuse its signature");
    bool chainOk = false;
    auto chain = ReadChain(request.chainFile, &chainOk);
    if (!chainOk)
        return Fail(error, "cannot read the chain " + request.chainFile);

    Fd source{::open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0)
        return Fail(error, "cannot read " + in + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(error, in + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file"));

    // The signed bytes are the ones written out: copy first, then sign the copy.
    const std::string part = out + ".signing";
    Fd target{::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (target.fd < 0)
        return Fail(error, "cannot write " + part + ": " + std::strerror(errno));
    auto abandon = [&](std::string text) {
        ::unlink(part.c_str());
        return Fail(error, std::move(text));
    };
    const std::int64_t size = CopyAll(source.fd, target.fd);
    if (size < 0)
        return abandon("cannot copy " + in + ": " + std::strerror(errno));

    detail::FileRange range{target.fd, 0, static_cast<std::uint64_t>(size), false};
    Owned<BIO> content(detail::NewFileRangeBio(&range));
    if (!content)
        return abandon("out of memory");
    Owned<CMS_ContentInfo> cms(
        CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms || range.failed)
        return abandon("signing failed");
    unsigned char* der = nullptr;
    const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derSize <= 0 || static_cast<std::uint32_t>(derSize) > kMaxSignatureSize) {
        OPENSSL_free(der);
        return abandon("cannot encode the signature");
    }
    unsigned char trailer[kTrailerSize];
    MakeTrailer(static_cast<std::uint32_t>(derSize), trailer);
    const bool written = ::lseek(target.fd, 0, SEEK_END) == size &&
                         WriteAll(target.fd, der, static_cast<std::size_t>(derSize)) &&
                         WriteAll(target.fd, trailer, sizeof trailer);
    OPENSSL_free(der);
    if (!written || ::fchmod(target.fd, st.st_mode & 07777) != 0 || ::fsync(target.fd) != 0)
        return abandon("cannot write " + part + ": " + std::strerror(errno));
    if (::rename(part.c_str(), out.c_str()) != 0)
        return abandon("cannot rename " + part + " to " + out + ": " + std::strerror(errno));
    ERR_clear_error();
    return true;
}

}  // namespace trust
