// The check of a downloaded program's digital signature, in place of WinVerifyTrust: a
// detached CMS signature appended to the file (see Envelope.h) over every byte before it,
// by a code-signing certificate that chains to a trusted root and is within its dates.
// Besides, the signature and the chain must hold to a code-signing policy: no RSA key
// under 2048 bits, no MD5 or SHA-1 digest, and a key usage (when stated) that allows
// digital signatures.
#pragma once

#include <string>

namespace trust {

enum class VerifyResult {
    kVerified = 0,
    kCannotRead,               // the file cannot be opened or read
    kNoSignature,              // no trailer of ours, or one that names no signature in the file
    kBadFormat,                // the signature bytes are no detached CMS SignedData
    kBadSignature,             // the signature does not match the bytes before it
    kUntrustedChain,           // the signer's certificate does not chain to a trusted root
    kExpired,                  // a certificate of the chain is outside its validity dates
    kWrongUsage,               // the signer's certificate is not for code signing
    kNoRoots,                  // the trusted roots cannot be loaded
    kWeakKey,                  // a certificate of the chain has an RSA key under 2048 bits
    kWeakDigest,               // MD5 or SHA-1 in the signature or in a certificate's signature
    kNoDigitalSignatureUsage,  // the signer's key usage does not allow digital signatures
};

// A short sentence for a person: why the file did or did not verify.
[[nodiscard]] const char* Describe(VerifyResult result);

// The roots that the downloader trusts: the PEM bundle named by the environment variable
// NORVANE_TRUST_BUNDLE, else the one the build names, else "" for the system's roots.
[[nodiscard]] std::string TrustedRootsFile();

// Checks the file against TrustedRootsFile(). The file is read in pieces, never whole.
[[nodiscard]] VerifyResult VerifyFileSignature(const std::wstring& path);

// Checks the file against the roots of the PEM bundle `rootsFile` (native path), or the
// system's roots when it is empty.
[[nodiscard]] VerifyResult VerifyFileSignature(const std::wstring& path,
                                               const std::string& rootsFile);

// The same for a file already open for reading (read with pread, so its offset stays):
// what is checked is that open file, whatever its path names by the time it is used.
[[nodiscard]] VerifyResult VerifyOpenFileSignature(int fd);
[[nodiscard]] VerifyResult VerifyOpenFileSignature(int fd, const std::string& rootsFile);

}  // namespace trust
