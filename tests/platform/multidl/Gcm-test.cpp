// Our AES-GCM on each code this processor runs: the published test vectors, and OpenSSL's own
// in the shapes OpenSSL's TLS record layer drives it.
#include "platform/multidl/GcmProvider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using multidl::GcmCode;

// A fetched cipher is a counted reference that its holder must release, unlike the static objects
// of EVP_aes_128_gcm().
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

using Bytes = std::basic_string<unsigned char>;

// Repeatable for a given seed; each byte is the low byte of its own 32-bit draw.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n, 0);
    for (auto& c : b)
        c = static_cast<unsigned char>(gen());
    return b;
}

Bytes Hex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

const char* Name(int bits) {
    return bits == 128 ? "AES-128-GCM" : "AES-256-GCM";
}

class GcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (GcmCode code : {GcmCode::sse, GcmCode::avx2, GcmCode::avx512})
            if (multidl::GcmLibraryContext(code) != nullptr)
                codes.push_back(code);
        if (codes.empty())
            GTEST_SKIP() << "built without the multi-buffer library, or no AES-NI here";
    }
    static CipherPtr Ours(GcmCode code, int bits) {
        CipherPtr c(
            EVP_CIPHER_fetch(multidl::GcmLibraryContext(code), Name(bits), "provider=multidl-gcm"));
        EXPECT_NE(c, nullptr);
        return c;
    }
    static CipherPtr Theirs(int bits) {
        return CipherPtr(EVP_CIPHER_fetch(nullptr, Name(bits), ""));
    }
    std::vector<GcmCode> codes;  // every code this processor runs
};

// A processor with AES-NI and carry-less multiply runs the library's SSE code, so a build with
// the library that loads none of its codes there has lost the provider.
TEST(GcmCodes, TheLibrarysCodeLoadsWhereverTheProcessorRunsIt) {
#if defined(NORVANE_HAVE_IPSEC_MB)
    __builtin_cpu_init();
    bool sse = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("aes") &&
               __builtin_cpu_supports("pclmul");
    EXPECT_EQ(multidl::GcmRuns(GcmCode::sse), sse);
#endif
    for (GcmCode code : {GcmCode::sse, GcmCode::avx2, GcmCode::avx512}) {
        SCOPED_TRACE(multidl::GcmCodeName(code));
        EXPECT_EQ(multidl::GcmLibraryContext(code) != nullptr, multidl::GcmRuns(code));
    }
    EXPECT_TRUE(multidl::GcmRuns(GcmCode::openssl));
    EXPECT_EQ(multidl::GcmLibraryContext(GcmCode::openssl), nullptr);
    // Each code has a context of its own.
    if (multidl::GcmRuns(GcmCode::avx2)) {
        EXPECT_NE(multidl::GcmLibraryContext(GcmCode::sse),
                  multidl::GcmLibraryContext(GcmCode::avx2));
    }
}

TEST(GcmCodes, TheEngineTakesTheCodeNamedInTheEnvironmentWhenItRunsHere) {
    const struct {
        const char* value;
        GcmCode code;
    } cases[] = {{"openssl", GcmCode::openssl},
                 {"sse", GcmCode::sse},
                 {"avx2", GcmCode::avx2},
                 {"avx512", GcmCode::avx512}};
    ::unsetenv("NORVANE_AES_GCM");
    GcmCode chosen = multidl::GcmEngineCode();
    EXPECT_TRUE(multidl::GcmRuns(chosen));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("NORVANE_AES_GCM", c.value, 1);
        EXPECT_EQ(multidl::GcmEngineCode(), multidl::GcmRuns(c.code) ? c.code : chosen);
    }
    for (const char* value : {"", "AVX2", "sse ", "fastest"}) {
        SCOPED_TRACE(value);
        ::setenv("NORVANE_AES_GCM", value, 1);
        EXPECT_EQ(multidl::GcmEngineCode(), chosen);
    }
    ::unsetenv("NORVANE_AES_GCM");
}

struct Sealed {
    Bytes ct, tag;
};

Sealed Seal(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& aad,
            const Bytes& plain) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    Sealed s{Bytes(plain.size(), 0), Bytes(16, 0)};
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr), 1);
    if (iv.size() != 12) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(iv.size()), nullptr),
                  1);
    }
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr), 1);
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), s.ct.data(), &n, plain.data(), int(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), nullptr, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data()), 1);
    return s;
}

// One record the way TLS 1.3 opens it: a fresh IV on a keyed context, the tag, the header as
// data to authenticate, then the ciphertext in pieces of `chunk`. True when the tag held.
bool Open(EVP_CIPHER_CTX* ctx, const Bytes& iv, const Bytes& aad, const Bytes& ct, Bytes tag,
          size_t chunk, Bytes& plain) {
    // Sized to the ciphertext up front and filled before the tag is checked, so its bytes mean
    // nothing when the result is false.
    plain.assign(ct.size(), 0);
    int n = 0;
    // Null cipher and key keep those already in the context, which the caller must have set; only
    // the IV changes. The tag is a by-value copy because the control takes a non-const pointer.
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(tag.size()), tag.data()) != 1)
        return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) != 1)
        return false;
    // `chunk` must not be zero, or the loop would never advance. An empty ciphertext skips the
    // loop, and the final call then checks the tag over the header data alone.
    for (size_t at = 0; at < ct.size(); at += chunk) {
        int len = int(std::min(chunk, ct.size() - at));
        // Each piece must come out whole at once, since the next one is written at the same offset
        // as its input.
        if (EVP_DecryptUpdate(ctx, plain.data() + at, &n, ct.data() + at, len) != 1 || n != len)
            return false;
    }
    return EVP_DecryptFinal_ex(ctx, nullptr, &n) == 1;
}

// The test vectors of the mode's authors (McGrew and Viega), opened on each code; the one
// with an 8-byte IV is OpenSSL's business inside our cipher.
TEST_F(GcmTest, OpensThePublishedTestVectors) {
    const std::string k3 = "feffe9928665731c6d6a8f9467308308", iv3 = "cafebabefacedbaddecaf888",
                      p3 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
                      p4 = p3.substr(0, 120), a4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    const struct {
        int number;
        std::string key, iv, aad, plain, ct, tag;
    } cases[] = {
        {1, std::string(32, '0'), std::string(24, '0'), "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {2, std::string(32, '0'), std::string(24, '0'), "", std::string(32, '0'),
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {3, k3, iv3, "", p3,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {4, k3, iv3, a4, p4,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {5, k3, "cafebabefacedbad", a4, p4,
         "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
         "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
         "3612d2e79e3b0785561be14aaca2fccb"},
        {13, std::string(64, '0'), std::string(24, '0'), "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {14, std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {15, k3 + k3, iv3, "", p3,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {16, k3 + k3, iv3, a4, p4,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (GcmCode code : codes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(multidl::GcmCodeName(code)) + " test case " +
                         std::to_string(c.number));
            Bytes key = Hex(c.key), iv = Hex(c.iv), aad = Hex(c.aad), ct = Hex(c.ct);
            Bytes tag = Hex(c.tag), plain = Hex(c.plain), got;
            int bits = int(key.size() * 8);
            CipherPtr ours = Ours(code, bits);
            CtxPtr ctx(EVP_CIPHER_CTX_new());
            ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), ours.get(), key.data(), nullptr, nullptr), 1);
            if (iv.size() != 12) {
                ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(iv.size()),
                                              nullptr),
                          1);
            }
            uint64_t before = multidl::GcmBytesOpened(code);
            for (size_t chunk : {size_t(1), size_t(16), size_t(64)}) {
                ASSERT_TRUE(Open(ctx.get(), iv, aad, ct, tag, chunk, got)) << chunk;
                EXPECT_TRUE(got == plain) << chunk;
            }
            // Only the 12-byte IV, as TLS uses, is opened by the library's code.
            EXPECT_EQ(multidl::GcmBytesOpened(code) - before, iv.size() == 12 ? 3 * ct.size() : 0);
            Bytes bad = tag;
            bad[0] ^= 0x40;
            EXPECT_FALSE(Open(ctx.get(), iv, aad, ct, bad, 16, got));
            // Sealing goes to OpenSSL's code inside our cipher, and gives the published bytes.
            Sealed s = Seal(ours.get(), key, iv, aad, plain);
            EXPECT_TRUE(s.ct == ct);
            EXPECT_TRUE(s.tag == tag);
        }
    }
}

TEST_F(GcmTest, OpensWhatOpenSslSealsAndRefusesAnyTampering) {
    const struct {
        int bits;
        size_t aad, data, chunk;
        bool ours;  // opened by the library's code, not handed to OpenSSL's
    } cases[] = {
        {128, 0, 0, 1, true},
        {128, 5, 1, 1, true},
        {128, 5, 15, 7, true},
        {128, 13, 16, 16, true},
        {128, 5, 16401, 16401, true},
        {128, 5, 100003, 4096, true},
        {256, 5, 16384, 16384, true},
        {256, 0, 33, 5, true},
        {256, 64, 300, 300, true},
        // Data to authenticate beyond what the fast path gathers goes to OpenSSL's code.
        {128, 70, 1000, 100, false},
        {256, 200, 50000, 3000, false},
    };
    for (GcmCode code : codes) {
        unsigned seed = 1;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(multidl::GcmCodeName(code)) + " " + std::to_string(c.bits) +
                         " aad " + std::to_string(c.aad) + " data " + std::to_string(c.data) +
                         " chunk " + std::to_string(c.chunk));
            Bytes key = Random(size_t(c.bits / 8), seed++);
            CipherPtr ours = Ours(code, c.bits), theirs = Theirs(c.bits);
            CtxPtr ctx(EVP_CIPHER_CTX_new());
            ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), ours.get(), key.data(), nullptr, nullptr), 1);
            // Several records on one keyed context, as a connection reads them.
            for (int record = 0; record < 3; ++record) {
                Bytes iv = Random(12, seed++), aad = Random(c.aad, seed++);
                Bytes plain = Random(c.data, seed++), got;
                Sealed s = Seal(theirs.get(), key, iv, aad, plain);
                uint64_t before = multidl::GcmBytesOpened(code);
                ASSERT_TRUE(Open(ctx.get(), iv, aad, s.ct, s.tag, c.chunk, got));
                EXPECT_TRUE(got == plain);
                EXPECT_EQ(multidl::GcmBytesOpened(code) - before, c.ours ? c.data : 0);
                // A truncated tag is the full tag's prefix.
                EXPECT_TRUE(Open(ctx.get(), iv, aad, s.ct, s.tag.substr(0, 12), c.chunk, got));

                Bytes bad = s.tag;
                bad[15] ^= 1;
                EXPECT_FALSE(Open(ctx.get(), iv, aad, s.ct, bad, c.chunk, got));
                if (!s.ct.empty()) {
                    Bytes ct = s.ct;
                    ct[ct.size() / 2] ^= 0x80;
                    EXPECT_FALSE(Open(ctx.get(), iv, aad, ct, s.tag, c.chunk, got));
                }
                if (!aad.empty()) {
                    Bytes a = aad;
                    a[0] ^= 1;
                    EXPECT_FALSE(Open(ctx.get(), iv, a, s.ct, s.tag, c.chunk, got));
                }
                Bytes otherIv = iv;
                otherIv[11] ^= 1;
                EXPECT_FALSE(Open(ctx.get(), otherIv, aad, s.ct, s.tag, c.chunk, got));
            }
            // Sealing through our cipher gives OpenSSL's bytes.
            Bytes iv = Random(12, seed++), aad = Random(c.aad, seed++);
            Bytes plain = Random(c.data, seed++);
            Sealed mine = Seal(ours.get(), key, iv, aad, plain);
            Sealed ref = Seal(theirs.get(), key, iv, aad, plain);
            EXPECT_TRUE(mine.ct == ref.ct);
            EXPECT_TRUE(mine.tag == ref.tag);
        }
    }
}

// Random sizes, chunks and header lengths against OpenSSL's own; halfway through, a copy of the
// context finishes the record as well as the original.
TEST_F(GcmTest, RoundTripsWithOpenSslOnRandomSizes) {
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    auto upTo = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(gen); };
    for (GcmCode code : codes) {
        SCOPED_TRACE(multidl::GcmCodeName(code));
        for (int round = 0; round < 60; ++round) {
            int bits = gen() % 2 ? 128 : 256;
            Bytes key = Random(size_t(bits / 8), unsigned(gen())), iv = Random(12, unsigned(gen()));
            Bytes aad = Random(upTo(80), unsigned(gen())),
                  plain = Random(upTo(70000), unsigned(gen()));
            SCOPED_TRACE(std::to_string(bits) + " aad " + std::to_string(aad.size()) + " data " +
                         std::to_string(plain.size()));
            Sealed s = Seal(Theirs(bits).get(), key, iv, aad, plain);
            CtxPtr ctx(EVP_CIPHER_CTX_new());
            int n = 0;
            ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), Ours(code, bits).get(), key.data(), iv.data(),
                                          nullptr),
                      1);
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, s.tag.data()), 1);
            if (!aad.empty()) {
                ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())),
                          1);
            }
            size_t half = upTo(plain.size()), at = 0;
            Bytes got(plain.size(), 0);
            CtxPtr copy;
            while (at < plain.size()) {
                if (copy == nullptr && at >= half) {
                    copy.reset(EVP_CIPHER_CTX_new());
                    ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), ctx.get()), 1);
                    half = at;
                }
                int len = int(std::min(plain.size() - at, 1 + upTo(20000)));
                ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), got.data() + at, &n, s.ct.data() + at, len),
                          1);
                ASSERT_EQ(n, len);
                at += size_t(len);
            }
            EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), nullptr, &n), 1);
            EXPECT_TRUE(got == plain);
            if (copy != nullptr) {
                Bytes rest(plain.size() - half, 0);
                ASSERT_EQ(EVP_DecryptUpdate(copy.get(), rest.data(), &n, s.ct.data() + half,
                                            int(rest.size())),
                          1);
                EXPECT_EQ(EVP_DecryptFinal_ex(copy.get(), nullptr, &n), 1);
                EXPECT_TRUE(rest == plain.substr(half));
            }
            // And what our cipher seals, OpenSSL's opens.
            Sealed mine = Seal(Ours(code, bits).get(), key, iv, aad, plain);
            EXPECT_TRUE(mine.ct == s.ct);
            EXPECT_TRUE(mine.tag == s.tag);
        }
    }
}

TEST_F(GcmTest, AFinishedMessageTakesNoMoreDataUntilAFreshIv) {
    for (GcmCode code : codes) {
        SCOPED_TRACE(multidl::GcmCodeName(code));
        Bytes key = Random(16, 1), iv = Random(12, 2), plain = Random(100, 3), got(100, 0);
        Sealed s = Seal(Theirs(128).get(), key, iv, {}, plain);
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(
            EVP_DecryptInit_ex2(ctx.get(), Ours(code, 128).get(), key.data(), nullptr, nullptr), 1);
        ASSERT_TRUE(Open(ctx.get(), iv, {}, s.ct, s.tag, 100, got));
        int n = 0;
        EXPECT_NE(EVP_DecryptUpdate(ctx.get(), got.data(), &n, s.ct.data(), 100), 1);
        EXPECT_NE(EVP_DecryptFinal_ex(ctx.get(), nullptr, &n), 1);
    }
}

// TLS 1.2 records: the fixed IV part, the record's explicit part and its header, all through
// the record controls, which our cipher hands to OpenSSL's.
TEST_F(GcmTest, Tls12RecordsOpenAsWithOpenSsl) {
    for (GcmCode code : codes) {
        for (int bits : {128, 256}) {
            SCOPED_TRACE(std::string(multidl::GcmCodeName(code)) + " " + std::to_string(bits));
            uint64_t before = multidl::GcmBytesOpened(code);
            Bytes key = Random(size_t(bits / 8), 10), fixed = Random(4, 11);
            CtxPtr seal(EVP_CIPHER_CTX_new()), ours(EVP_CIPHER_CTX_new()),
                theirs(EVP_CIPHER_CTX_new());
            ASSERT_EQ(
                EVP_CipherInit_ex(seal.get(), Theirs(bits).get(), nullptr, key.data(), nullptr, 1),
                1);
            ASSERT_EQ(EVP_CipherInit_ex(ours.get(), Ours(code, bits).get(), nullptr, key.data(),
                                        nullptr, 0),
                      1);
            ASSERT_EQ(EVP_CipherInit_ex(theirs.get(), Theirs(bits).get(), nullptr, key.data(),
                                        nullptr, 0),
                      1);
            for (EVP_CIPHER_CTX* c : {seal.get(), ours.get(), theirs.get()})
                ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IV_FIXED, 4, fixed.data()), 1);

            for (size_t len : {size_t(0), size_t(1), size_t(16384), size_t(3000)}) {
                SCOPED_TRACE(len);
                Bytes plain = Random(len, unsigned(len) + 20);
                Bytes aad = Random(13, unsigned(len) + 30);
                // The header's length counts the explicit IV part once the record is sealed.
                aad[11] = static_cast<unsigned char>((8 + len) >> 8);
                aad[12] = static_cast<unsigned char>(8 + len);
                int pad = EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, aad.data());
                ASSERT_EQ(pad, 16);
                Bytes record(8 + len + 16, 0);
                std::copy(plain.begin(), plain.end(), record.begin() + 8);
                ASSERT_GE(
                    EVP_Cipher(seal.get(), record.data(), record.data(), unsigned(record.size())),
                    0);

                aad[11] = static_cast<unsigned char>(record.size() >> 8);
                aad[12] = static_cast<unsigned char>(record.size());
                for (bool tamper : {false, true}) {
                    Bytes a = record, b = record;
                    if (tamper)
                        a[8 + len] ^= 1, b[8 + len] ^= 1;  // the tag's first byte
                    Bytes aa = aad, ab = aad;
                    EVP_CIPHER_CTX_ctrl(ours.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, aa.data());
                    EVP_CIPHER_CTX_ctrl(theirs.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, ab.data());
                    int r1 = EVP_Cipher(ours.get(), a.data(), a.data(), unsigned(a.size()));
                    int r2 = EVP_Cipher(theirs.get(), b.data(), b.data(), unsigned(b.size()));
                    EXPECT_EQ(r1, r2);
                    if (tamper) {
                        EXPECT_LT(r1, 0);
                    } else {
                        EXPECT_GE(r1, 0);
                        EXPECT_TRUE(a.substr(8, len) == plain);
                    }
                }
            }
            EXPECT_EQ(multidl::GcmBytesOpened(code), before);
        }
    }
}

}  // namespace
