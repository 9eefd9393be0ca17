#include "platform/trust/Trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "norvane/BuildSettings.h"
#include "platform/trust/Envelope.h"
#include "platform/trust/Sign.h"
#include "support/TestPki.h"

namespace fs = std::filesystem;
using trust::VerifyResult;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norvane-trust-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        unsetenv("NORVANE_TRUST_BUNDLE");
    }
    void TearDown() override {
        unsetenv("NORVANE_TRUST_BUNDLE");
        fs::remove_all(dir_);
    }

    // A file holding `content`, signed by `signer`; its path.
    fs::path Signed(const std::string& name, const std::string& content,
                    const testsupport::CertAndKey& signer) {
        // The unsigned input gets a name of its own, so it stays beside the result and two calls
        // with different names do not meet.
        const fs::path in = dir_ / (name + ".in");
        const fs::path out = dir_ / name;
        WriteAll(in, content);
        std::string error;
        EXPECT_TRUE(trust::SignFile(in, out, {signer.key, signer.cert, ""}, &error)) << error;
        return out;
    }

    VerifyResult Verify(const fs::path& p, const std::string& roots) {
        return trust::VerifyFileSignature(p.wstring(), roots);
    }

    fs::path dir_;
};

// The run of 5000 x's makes the content much longer than the trailer, so offsets counted from the
// end stay clear of its start.
const std::string kContent = "#!/bin/sh\necho the product's installer\n" + std::string(5000, 'x');

TEST_F(TrustTest, EachSignerAndRootGivesItsResult) {
    const auto& pki = testsupport::Pki();
    struct Case {
        const char* what;
        const testsupport::CertAndKey& signer;
        std::string roots;
        VerifyResult expected;
    };
    // Signer and roots vary while the content stays the same. The paths are passed as roots
    // directly, so the environment plays no part here.
    const Case cases[] = {
        {"code-signing cert under the trusted root", pki.codeSigning, pki.ca.cert,
         VerifyResult::kVerified},
        {"the same with the system roots beside it", pki.codeSigning, pki.caBundle,
         VerifyResult::kVerified},
        {"root not among the trusted ones", pki.codeSigning, pki.untrustedCa.cert,
         VerifyResult::kUntrustedChain},
        {"system roots only", pki.codeSigning, "", VerifyResult::kUntrustedChain},
        {"signer under an untrusted root", pki.untrusted, pki.ca.cert,
         VerifyResult::kUntrustedChain},
        {"self-signed signer", pki.selfSigned, pki.ca.cert, VerifyResult::kUntrustedChain},
        {"expired signer", pki.codeSigningExpired, pki.ca.cert, VerifyResult::kExpired},
        {"signer without code-signing usage", pki.noCodeSigningEku, pki.ca.cert,
         VerifyResult::kWrongUsage},
        {"roots file missing", pki.codeSigning, (dir_ / "missing.pem").string(),
         VerifyResult::kNoRoots},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path file = Signed("case" + std::to_string(n++), kContent, c.signer);
        EXPECT_EQ(Verify(file, c.roots), c.expected) << c.what;
    }
}

TEST_F(TrustTest, SignedFileKeepsItsContentAndModeInFront) {
    const auto& pki = testsupport::Pki();
    const fs::path in = dir_ / "tool";
    WriteAll(in, kContent);
    // Mode 0740, an unusual one that a newly made file would not get by chance.
    fs::permissions(in, fs::perms::owner_all | fs::perms::group_read);
    std::string error;
    // Input and output are the same path: signing in place has to work.
    ASSERT_TRUE(trust::SignFile(in, in, {pki.codeSigning.key, pki.codeSigning.cert, ""}, &error))
        << error;
    const std::string signedBytes = ReadAll(in);
    ASSERT_GT(signedBytes.size(), kContent.size() + trust::kTrailerSize);
    // The content stays at the front unchanged, so a signed script or program still starts as
    // before.
    EXPECT_EQ(signedBytes.substr(0, kContent.size()), kContent);
    // The magic forms the very end of the file, which is where a reader can look for it first.
    EXPECT_EQ(signedBytes.substr(signedBytes.size() - trust::kTrailerMagic.size()),
              trust::kTrailerMagic);
    EXPECT_EQ(fs::status(in).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(dir_ / "tool.signing"));
    EXPECT_EQ(Verify(in, pki.ca.cert), VerifyResult::kVerified);
}

TEST_F(TrustTest, ChangedOrMisplacedBytesDoNotVerify) {
    const auto& pki = testsupport::Pki();
    const std::string good = ReadAll(Signed("good", kContent, pki.codeSigning));
    const std::string other = ReadAll(Signed("other", kContent + "!", pki.codeSigning));

    std::string flipped = good;
    flipped[10] ^= 0x01;
    std::string shortened = good;
    shortened.erase(0, 1);
    // The content of other is one byte longer, hence the + 1: this takes exactly its signature and
    // trailer and puts them behind kContent.
    std::string transplanted = kContent + other.substr(kContent.size() + 1);
    std::string garbageSignature = good;
    // Overwrites the signature only. The trailer still gives the right length, so the bytes are
    // found and then fail to parse.
    for (std::size_t i = kContent.size(); i < good.size() - trust::kTrailerSize; ++i)
        garbageSignature[i] = 'G';
    std::string lengthTooLarge = good;
    // The trailer begins with a four-byte length, and this is its high byte. 0x7f there makes it
    // at least 0x7f000000, about 2 GB, in a file of several thousand bytes.
    lengthTooLarge[good.size() - trust::kTrailerSize + 3] = 0x7f;
    std::string lengthZero = good;
    for (int i = 0; i < 4; ++i)
        lengthZero[good.size() - trust::kTrailerSize + i] = 0;

    struct Case {
        const char* what;
        std::string bytes;
        VerifyResult expected;
    };
    // Damage to the trailer, or to the length in it, counts as no signature. Once the trailer
    // holds, unreadable signature bytes are a bad format, and a readable signature over other
    // content is a bad signature. The last case has empty content in front, which the signature
    // does not match either.
    const Case cases[] = {
        {"unchanged", good, VerifyResult::kVerified},
        {"a content byte changed", flipped, VerifyResult::kBadSignature},
        {"a content byte removed", shortened, VerifyResult::kBadSignature},
        {"another file's signature", transplanted, VerifyResult::kBadSignature},
        {"not signed at all", kContent, VerifyResult::kNoSignature},
        {"empty", "", VerifyResult::kNoSignature},
        {"shorter than a trailer", "NORVANE", VerifyResult::kNoSignature},
        {"trailer cut by one byte", good.substr(0, good.size() - 1), VerifyResult::kNoSignature},
        {"trailer cut in half", good.substr(0, good.size() - trust::kTrailerSize / 2),
         VerifyResult::kNoSignature},
        {"trailer gone", good.substr(0, good.size() - trust::kTrailerSize),
         VerifyResult::kNoSignature},
        {"bytes after the trailer", good + "tail", VerifyResult::kNoSignature},
        {"length past the start of the file", lengthTooLarge, VerifyResult::kNoSignature},
        {"length zero", lengthZero, VerifyResult::kNoSignature},
        {"signature bytes not CMS", garbageSignature, VerifyResult::kBadFormat},
        {"only a signature and trailer", good.substr(kContent.size()), VerifyResult::kBadSignature},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path p = dir_ / ("bytes" + std::to_string(n++));
        WriteAll(p, c.bytes);
        EXPECT_EQ(Verify(p, pki.ca.cert), c.expected) << c.what;
    }
}

// kContent followed by the signature `cms` and its trailer; empty when it cannot be encoded.
std::string Enveloped(CMS_ContentInfo* cms) {
    unsigned char* der = nullptr;
    const int derSize = i2d_CMS_ContentInfo(cms, &der);
    std::string bytes;
    if (derSize > 0) {
        unsigned char trailer[trust::kTrailerSize];
        trust::MakeTrailer(static_cast<std::uint32_t>(derSize), trailer);
        bytes = kContent + std::string(reinterpret_cast<char*>(der), derSize) +
                std::string(reinterpret_cast<char*>(trailer), sizeof trailer);
    }
    OPENSSL_free(der);
    return bytes;
}

// A signature that carries content of its own vouches for that content, not for the file.
TEST_F(TrustTest, SignatureWithEmbeddedContentIsRefused) {
    const auto& pki = testsupport::Pki();
    BIO* keyIn = BIO_new_file(pki.codeSigning.key.c_str(), "r");
    BIO* certIn = BIO_new_file(pki.codeSigning.cert.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
    BIO_free(keyIn);
    BIO_free(certIn);
    ASSERT_TRUE(key && cert);
    const std::string harmless = "harmless";
    BIO* data = BIO_new_mem_buf(harmless.data(), static_cast<int>(harmless.size()));
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_BINARY);
    ASSERT_NE(cms, nullptr);
    const std::string bytes = Enveloped(cms);
    ASSERT_FALSE(bytes.empty());
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    X509_free(cert);
    EVP_PKEY_free(key);
    WriteAll(dir_ / "embedded", bytes);
    EXPECT_EQ(Verify(dir_ / "embedded", pki.ca.cert), VerifyResult::kBadFormat);
}

// kContent signed by `signer` with the content digest `md`, as a signed file's bytes.
std::string SignedWithDigest(const testsupport::CertAndKey& signer, const EVP_MD* md) {
    BIO* keyIn = BIO_new_file(signer.key.c_str(), "r");
    BIO* certIn = BIO_new_file(signer.cert.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
    BIO_free(keyIn);
    BIO_free(certIn);
    std::string bytes;
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    BIO* data = BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size()));
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    if (key != nullptr && cert != nullptr && cms != nullptr &&
        CMS_add1_signer(cms, cert, key, md, flags) != nullptr &&
        CMS_final(cms, data, nullptr, flags) == 1)
        bytes = Enveloped(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    X509_free(cert);
    EVP_PKEY_free(key);
    return bytes;
}

// A code-signing policy beyond the chain: RSA keys of 2048 bits at least, no MD5 or SHA-1
// anywhere in the signature, and a stated key usage that allows digital signatures.
TEST_F(TrustTest, PolicyRefusesWeakKeysWeakDigestsAndKeysNotForSigning) {
    const auto& pki = testsupport::Pki();
    const auto& policy = testsupport::Policy();
    struct Case {
        const char* what;
        std::string bytes;
        VerifyResult expected;
    };
    const Case cases[] = {
        {"RSA 2048", ReadAll(Signed("rsa2048", kContent, policy.rsa2048)), VerifyResult::kVerified},
        {"RSA 1024", ReadAll(Signed("rsa1024", kContent, policy.rsa1024)), VerifyResult::kWeakKey},
        {"RSA 512", ReadAll(Signed("rsa512", kContent, policy.rsa512)), VerifyResult::kWeakKey},
        {"leaf signed with SHA-1", ReadAll(Signed("sha1", kContent, policy.sha1Signed)),
         VerifyResult::kWeakDigest},
        {"key usage without digitalSignature",
         ReadAll(Signed("ka", kContent, policy.noDigitalSignature)),
         VerifyResult::kNoDigitalSignatureUsage},
        {"no key usage stated", ReadAll(Signed("noku", kContent, policy.noKeyUsage)),
         VerifyResult::kVerified},
        // ECDSA has no MD5 form: RSA carries it.
        {"content digest MD5", SignedWithDigest(policy.rsa2048, EVP_md5()),
         VerifyResult::kWeakDigest},
        {"content digest SHA-1", SignedWithDigest(pki.codeSigning, EVP_sha1()),
         VerifyResult::kWeakDigest},
        {"content digest SHA-1 under an RSA key", SignedWithDigest(policy.rsa2048, EVP_sha1()),
         VerifyResult::kWeakDigest},
        {"content digest SHA-384", SignedWithDigest(pki.codeSigning, EVP_sha384()),
         VerifyResult::kVerified},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        const fs::path p = dir_ / ("policy" + std::to_string(n++));
        WriteAll(p, c.bytes);
        EXPECT_EQ(Verify(p, pki.ca.cert), c.expected) << c.what;
        EXPECT_NE(std::string(trust::Describe(c.expected)), "unknown result");
    }
}

// What is checked is the file that was opened: another file renamed onto its path
// afterwards is not what the descriptor reads.
TEST_F(TrustTest, AnOpenFileIsCheckedWhateverItsPathNamesLater) {
    const auto& pki = testsupport::Pki();
    const fs::path installer = Signed("installer", kContent, pki.codeSigning);
    const fs::path unsigned_ = dir_ / "unsigned";
    WriteAll(unsigned_, kContent);
    const fs::path signedCopy = Signed("signed-copy", kContent, pki.codeSigning);

    const int opened = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    fs::rename(unsigned_, installer);
    EXPECT_EQ(trust::VerifyOpenFileSignature(opened, pki.ca.cert), VerifyResult::kVerified);
    EXPECT_EQ(Verify(installer, pki.ca.cert), VerifyResult::kNoSignature);
    // Checking leaves the descriptor's offset where it was.
    EXPECT_EQ(::lseek(opened, 0, SEEK_CUR), 0);
    ::close(opened);

    const int unsignedFd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(unsignedFd, 0);
    fs::rename(signedCopy, installer);
    EXPECT_EQ(trust::VerifyOpenFileSignature(unsignedFd, pki.ca.cert), VerifyResult::kNoSignature);
    ::close(unsignedFd);
    EXPECT_EQ(trust::VerifyOpenFileSignature(-1, pki.ca.cert), VerifyResult::kCannotRead);
}

TEST_F(TrustTest, UnreadablePathsAreReported) {
    const auto& pki = testsupport::Pki();
    EXPECT_EQ(Verify(dir_ / "missing", pki.ca.cert), VerifyResult::kCannotRead);
    EXPECT_EQ(Verify(dir_, pki.ca.cert), VerifyResult::kCannotRead);
    // A FIFO with no writer: refused at once instead of waiting for one.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(Verify(dir_ / "fifo", pki.ca.cert), VerifyResult::kCannotRead);
}

TEST_F(TrustTest, EnvironmentNamesTheTrustedRoots) {
    const auto& pki = testsupport::Pki();
    const fs::path file = Signed("env", kContent, pki.codeSigning);
    // SetUp has cleared the variable, so this is the build's own setting.
    EXPECT_EQ(trust::TrustedRootsFile(), norvane::settings::kTrustBundle);
    setenv("NORVANE_TRUST_BUNDLE", pki.ca.cert.c_str(), 1);
    EXPECT_EQ(trust::TrustedRootsFile(), pki.ca.cert);
    // Called without roots, the check takes those of TrustedRootsFile. The variable is looked up
    // again on each call, as the change below takes effect within the same process.
    EXPECT_EQ(trust::VerifyFileSignature(file.wstring()), VerifyResult::kVerified);
    setenv("NORVANE_TRUST_BUNDLE", pki.untrustedCa.cert.c_str(), 1);
    EXPECT_EQ(trust::VerifyFileSignature(file.wstring()), VerifyResult::kUntrustedChain);
    // An empty variable names nothing; the build's setting (empty here: the system's roots)
    // holds.
    setenv("NORVANE_TRUST_BUNDLE", "", 1);
    EXPECT_EQ(trust::TrustedRootsFile(), norvane::settings::kTrustBundle);
}

// Installers are large: the check reads them in pieces. CTest runs each test in a process
// of its own, so the peak resident size before the check is this test's own.
TEST_F(TrustTest, LargeFileIsStreamedNotLoaded) {
    const auto& pki = testsupport::Pki();
    // 167,772,160 bytes, five times the growth in memory allowed at the end.
    constexpr off_t kSize = 160L << 20;
    const fs::path in = dir_ / "large.in";
    { std::ofstream touch(in); }
    // truncate works on an existing file, which is why an empty one was made first.
    ASSERT_EQ(truncate(in.c_str(), kSize), 0);  // sparse: no disk, no memory
    rusage before{};
    // ru_maxrss is a peak and does not fall again, so the difference at the end covers the signing
    // as well as the check, even for memory released in between.
    getrusage(RUSAGE_SELF, &before);
    std::string error;
    ASSERT_TRUE(trust::SignFile(in, dir_ / "large", {pki.codeSigning.key, pki.codeSigning.cert, ""},
                                &error))
        << error;
    fs::remove(in);
    EXPECT_EQ(Verify(dir_ / "large", pki.ca.cert), VerifyResult::kVerified);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Linux gives the peak in kilobytes, so the limit is 32 MiB. Holding the 160 MiB file in
    // memory at either step would exceed it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32L * 1024) << "kilobytes";
}

}  // namespace
