// The signing half, for makers and tests: appends the signature that VerifyFileSignature
// checks.
#pragma once

#include <string>

namespace trust {

struct SignRequest {
    std::string keyFile;    // PEM private key of the signer (unencrypted)
    std::string certFile;   // PEM certificate of the signer
    std::string chainFile;  // optional PEM bundle of intermediate certificates to carry
    // Refuse a certificate without the code-signing extended key usage, whose signature
    // the downloader would refuse in turn.
    bool requireCodeSigningUsage = false;
};

// Writes `out` as every byte of `in` followed by a detached CMS signature over them and
// the trailer; `out` gets the permission bits of `in`. Paths are native. False with a
// reason in `error` when nothing was written; `in` may equal `out`.
[[nodiscard]] bool SignFile(const std::string& in, const std::string& out,
                            const SignRequest& request, std::string* error);

}  // namespace trust
