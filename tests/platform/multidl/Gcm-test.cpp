// Our AES-GCM against OpenSSL's own, in the shapes OpenSSL's TLS record layer drives it.
#include "platform/multidl/GcmProvider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

namespace {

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

const char* Name(int bits) {
    return bits == 128 ? "AES-128-GCM" : "AES-256-GCM";
}

class GcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests can count on a library
        // context. A null one would mean OpenSSL's default context to the fetch in Ours.
        if (multidl::GcmLibraryContext() == nullptr)
            GTEST_SKIP() << "no AVX-512 vector AES here: OpenSSL's own AES-GCM stays in use";
    }
    static CipherPtr Ours(int bits) {
        // The property query makes the fetch fail when our provider lacks the cipher. Without it
        // another provider's cipher could be picked, and the test might compare OpenSSL with
        // itself.
        CipherPtr c(
            EVP_CIPHER_fetch(multidl::GcmLibraryContext(), Name(bits), "provider=multidl-gcm"));
        EXPECT_NE(c, nullptr);
        return c;
    }
    static CipherPtr Theirs(int bits) {
        return CipherPtr(EVP_CIPHER_fetch(nullptr, Name(bits), ""));
    }
};

struct Sealed {
    Bytes ct, tag;
};

// Seals in one call on a context of its own, so nothing carries over between messages. GCM keeps
// the length, so the ciphertext buffer is exactly as long as the plaintext.
Sealed Seal(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& aad,
            const Bytes& plain) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    Sealed s{Bytes(plain.size(), 0), Bytes(16, 0)};
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr), 1);
    if (!aad.empty()) {
        // A null output marks the input as data to authenticate, which must come before any
        // plaintext.
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), s.ct.data(), &n, plain.data(), int(plain.size())), 1);
    // Writes no bytes but completes the tag, which can be read only after this call.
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

TEST_F(GcmTest, OpensWhatOpenSslSealsAndRefusesAnyTampering) {
    // Sizes fall below, on and past the 16-byte block, and chunks split blocks between calls: 15
    // bytes by 7 arrive as 7, 7 and 1, and 33 by 5 as six fives and a 3.
    const struct {
        int bits;
        size_t aad, data, chunk;
    } cases[] = {
        {128, 0, 0, 1},
        {128, 5, 1, 1},
        {128, 5, 15, 7},
        {128, 13, 16, 16},
        {128, 5, 16401, 16401},
        {128, 5, 100003, 4096},
        {256, 5, 16384, 16384},
        {256, 0, 33, 5},
        // Data to authenticate beyond what the fast path gathers goes to OpenSSL's code.
        {128, 70, 1000, 100},
        {256, 200, 50000, 3000},
    };
    // Each buffer takes the next seed, so contents differ between buffers, yet a failing case
    // repeats with the same bytes.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " aad " + std::to_string(c.aad) + " data " +
                     std::to_string(c.data) + " chunk " + std::to_string(c.chunk));
        Bytes key = Random(size_t(c.bits / 8), seed++);
        CipherPtr ours = Ours(c.bits), theirs = Theirs(c.bits);
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        // Sets the key without an IV; Open supplies one for each record.
        ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), ours.get(), key.data(), nullptr, nullptr), 1);
        // Several records on one keyed context, as a connection reads them.
        for (int record = 0; record < 3; ++record) {
            Bytes iv = Random(12, seed++), aad = Random(c.aad, seed++);
            Bytes plain = Random(c.data, seed++), got;
            Sealed s = Seal(theirs.get(), key, iv, aad, plain);
            ASSERT_TRUE(Open(ctx.get(), iv, aad, s.ct, s.tag, c.chunk, got));
            EXPECT_TRUE(got == plain);
            // A truncated tag is the full tag's prefix.
            EXPECT_TRUE(Open(ctx.get(), iv, aad, s.ct, s.tag.substr(0, 12), c.chunk, got));

            Bytes bad = s.tag;
            // The last byte lies outside the 12-byte prefix accepted above, so a check that
            // compared only that prefix would fail here.
            bad[15] ^= 1;
            EXPECT_FALSE(Open(ctx.get(), iv, aad, s.ct, bad, c.chunk, got));
            // Empty ciphertext or header data has no byte to flip. Each attempt changes one bit
            // and leaves the other inputs intact, so a refusal points to that input. The next
            // record opens on the same context, which shows that a refusal does not spoil the key.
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
        Bytes iv = Random(12, seed++), aad = Random(c.aad, seed++), plain = Random(c.data, seed++);
        Sealed mine = Seal(ours.get(), key, iv, aad, plain);
        Sealed ref = Seal(theirs.get(), key, iv, aad, plain);
        EXPECT_TRUE(mine.ct == ref.ct);
        EXPECT_TRUE(mine.tag == ref.tag);
    }
}

TEST_F(GcmTest, AFinishedMessageTakesNoMoreDataUntilAFreshIv) {
    Bytes key = Random(16, 1), iv = Random(12, 2), plain = Random(100, 3), got(100, 0);
    Sealed s = Seal(Theirs(128).get(), key, iv, {}, plain);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    // The cipher returned by Ours is released at the end of this statement; the context holds its
    // own reference.
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), Ours(128).get(), key.data(), nullptr, nullptr), 1);
    ASSERT_TRUE(Open(ctx.get(), iv, {}, s.ct, s.tag, 100, got));
    int n = 0;
    // The key is still set but the IV is used up. Any result other than 1 counts as a refusal, so
    // the exact error value is left open.
    EXPECT_NE(EVP_DecryptUpdate(ctx.get(), got.data(), &n, s.ct.data(), 100), 1);
    EXPECT_NE(EVP_DecryptFinal_ex(ctx.get(), nullptr, &n), 1);
}

// TLS 1.2 records: the fixed IV part, the record's explicit part and its header, all through
// the record controls, which our cipher hands to OpenSSL's.
TEST_F(GcmTest, Tls12RecordsOpenAsWithOpenSsl) {
    for (int bits : {128, 256}) {
        SCOPED_TRACE(bits);
        Bytes key = Random(size_t(bits / 8), 10), fixed = Random(4, 11);
        CtxPtr seal(EVP_CIPHER_CTX_new()), ours(EVP_CIPHER_CTX_new()), theirs(EVP_CIPHER_CTX_new());
        // The last argument picks the direction: 1 seals, 0 opens. All three contexts share one
        // key, and the two openers must agree on each record.
        ASSERT_EQ(
            EVP_CipherInit_ex(seal.get(), Theirs(bits).get(), nullptr, key.data(), nullptr, 1), 1);
        ASSERT_EQ(EVP_CipherInit_ex(ours.get(), Ours(bits).get(), nullptr, key.data(), nullptr, 0),
                  1);
        ASSERT_EQ(
            EVP_CipherInit_ex(theirs.get(), Theirs(bits).get(), nullptr, key.data(), nullptr, 0),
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
            // The control returns the room the tag needs behind the data.
            ASSERT_EQ(pad, 16);
            // The layout is 8 bytes of explicit IV, the data, then 16 of tag. Sealing works in
            // place, so the plaintext starts at offset 8.
            Bytes record(8 + len + 16, 0);
            std::copy(plain.begin(), plain.end(), record.begin() + 8);
            ASSERT_GE(EVP_Cipher(seal.get(), record.data(), record.data(), unsigned(record.size())),
                      0);

            // On opening, the length covers the tag too: 3000 bytes of data make 3024, stored as
            // 0x0B 0xD0. The control subtracts the IV part and the tag, so both sides authenticate
            // the same header.
            aad[11] = static_cast<unsigned char>(record.size() >> 8);
            aad[12] = static_cast<unsigned char>(record.size());
            for (bool tamper : {false, true}) {
                // Opening overwrites its buffer, so each cipher and each round starts from a fresh
                // copy of the sealed record.
                Bytes a = record, b = record;
                if (tamper)
                    a[8 + len] ^= 1, b[8 + len] ^= 1;  // the tag's first byte
                Bytes aa = aad, ab = aad;
                // The header serves a single record and has to be set again before each open.
                EVP_CIPHER_CTX_ctrl(ours.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, aa.data());
                EVP_CIPHER_CTX_ctrl(theirs.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, ab.data());
                int r1 = EVP_Cipher(ours.get(), a.data(), a.data(), unsigned(a.size()));
                int r2 = EVP_Cipher(theirs.get(), b.data(), b.data(), unsigned(b.size()));
                // Compares the returned lengths as well as success. Failure is negative, while 0
                // is a valid length for the empty record, hence the bounds at zero below.
                EXPECT_EQ(r1, r2);
                if (tamper) {
                    EXPECT_LT(r1, 0);
                } else {
                    EXPECT_GE(r1, 0);
                    // The plaintext replaces the ciphertext where it stood, behind the explicit IV
                    // part.
                    EXPECT_TRUE(a.substr(8, len) == plain);
                }
            }
        }
    }
}

}  // namespace
