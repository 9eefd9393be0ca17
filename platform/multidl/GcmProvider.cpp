#include "platform/multidl/GcmProvider.h"

#include <cstdlib>
#include <cstring>

namespace multidl {

// The leading question mark makes this a preference: an algorithm this provider lacks is still
// found in another one.
const char kGcmPreferred[] = "?provider=multidl-gcm";

namespace {

struct CodeName {
    GcmCode code;
    const char *env, *shown;
};
constexpr CodeName kNames[] = {{GcmCode::openssl, "openssl", "OpenSSL"},
                               {GcmCode::sse, "sse", "SSE"},
                               {GcmCode::avx2, "avx2", "AVX2"},
                               {GcmCode::avx512, "avx512", "AVX-512"}};

// What the benchmark sets to measure each code in the same run.
constexpr char kChoiceVariable[] = "NORVANE_AES_GCM";

}  // namespace

const char* GcmCodeName(GcmCode code) {
    for (const auto& n : kNames)
        if (n.code == code)
            return n.shown;
    return "?";
}

GcmCode GcmEngineCode() {
    if (const char* v = std::getenv(kChoiceVariable))
        for (const auto& n : kNames)
            if (std::strcmp(v, n.env) == 0 && GcmRuns(n.code))
                return n.code;
    // On AVX-512 the vector AES code opens records faster than OpenSSL 3.0 does. Without it
    // (vector AES on 256-bit units only) the engine benchmark found the library's SSE and
    // AVX2 code within 0.3% of OpenSSL's AES-NI code over a whole download, so that stays:
    // it is the code every other TLS use of the process runs as well.
    return GcmRuns(GcmCode::avx512) ? GcmCode::avx512 : GcmCode::openssl;
}

}  // namespace multidl

#ifndef NORVANE_HAVE_IPSEC_MB

namespace multidl {
bool GcmRuns(GcmCode code) {
    return code == GcmCode::openssl;
}
OSSL_LIB_CTX* GcmLibraryContext(GcmCode) {
    return nullptr;
}
uint64_t GcmBytesOpened(GcmCode) {
    return 0;
}
}  // namespace multidl

#else

#include <intel-ipsec-mb.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <climits>
#include <new>

// Each architecture's entry points are called directly: through the library's dispatching
// manager (or its key set-up, which names every architecture's code) every variant would be
// linked in and touched, megabytes of RSS.
// Decryption only: what a download sends is a few requests, and OpenSSL encrypts those
// without the library's encryption code taking memory.
// The header declares the SSE and AVX2 GCM code but not the vector AES code.
extern "C" {
void aes_gcm_precomp_128_vaes_avx512(gcm_key_data*);
void aes_gcm_init_128_vaes_avx512(const gcm_key_data*, gcm_context_data*, const uint8_t*,
                                  const uint8_t*, uint64_t);
void aes_gcm_dec_128_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*,
                                        const uint8_t*, uint64_t);
void aes_gcm_dec_128_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*,
                                          uint64_t);
void aes_gcm_precomp_256_vaes_avx512(gcm_key_data*);
void aes_gcm_init_256_vaes_avx512(const gcm_key_data*, gcm_context_data*, const uint8_t*,
                                  const uint8_t*, uint64_t);
void aes_gcm_dec_256_update_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*,
                                        const uint8_t*, uint64_t);
void aes_gcm_dec_256_finalize_vaes_avx512(const gcm_key_data*, gcm_context_data*, uint8_t*,
                                          uint64_t);
}

namespace multidl {
namespace {

constexpr char kProviderName[] = "multidl-gcm";
// The one IV length handled here; SetCtxParams hands other lengths to OpenSSL.
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
// TLS 1.3 authenticates its 5-byte record header; longer data is handed to OpenSSL.
constexpr size_t kMaxAad = 64;

struct Functions {
    size_t keyLen;
    void (*expandKey)(const void*, void*);
    aes_gcm_precomp_t precompute;
    aes_gcm_init_t init;
    aes_gcm_enc_dec_update_t decUpdate;
    aes_gcm_enc_dec_finalize_t decFinal;
    // OpenSSL's own, for what the fast path leaves; set before the provider loads.
    EVP_CIPHER* openssl = nullptr;
};

// The code one library context's provider runs.
struct Variant {
    Functions aes128, aes256;
    std::atomic<uint64_t> opened{0};  // bytes of record opened
};

Variant g_sse{{16, aes_keyexp_128_enc_sse, aes_gcm_precomp_128_sse, aes_gcm_init_128_sse,
               aes_gcm_dec_128_update_sse, aes_gcm_dec_128_finalize_sse},
              {32, aes_keyexp_256_enc_sse, aes_gcm_precomp_256_sse, aes_gcm_init_256_sse,
               aes_gcm_dec_256_update_sse, aes_gcm_dec_256_finalize_sse}};
Variant g_avx2{
    {16, aes_keyexp_128_enc_avx2, aes_gcm_precomp_128_avx_gen4, aes_gcm_init_128_avx_gen4,
     aes_gcm_dec_128_update_avx_gen4, aes_gcm_dec_128_finalize_avx_gen4},
    {32, aes_keyexp_256_enc_avx2, aes_gcm_precomp_256_avx_gen4, aes_gcm_init_256_avx_gen4,
     aes_gcm_dec_256_update_avx_gen4, aes_gcm_dec_256_finalize_avx_gen4}};
Variant g_avx512{
    {16, aes_keyexp_128_enc_avx512, aes_gcm_precomp_128_vaes_avx512, aes_gcm_init_128_vaes_avx512,
     aes_gcm_dec_128_update_vaes_avx512, aes_gcm_dec_128_finalize_vaes_avx512},
    {32, aes_keyexp_256_enc_avx512, aes_gcm_precomp_256_vaes_avx512, aes_gcm_init_256_vaes_avx512,
     aes_gcm_dec_256_update_vaes_avx512, aes_gcm_dec_256_finalize_vaes_avx512}};

Variant* VariantOf(GcmCode code) {
    switch (code) {
        case GcmCode::sse:
            return &g_sse;
        case GcmCode::avx2:
            return &g_avx2;
        case GcmCode::avx512:
            return &g_avx512;
        case GcmCode::openssl:
            break;
    }
    return nullptr;
}

struct Ctx {
    alignas(64) gcm_key_data key{};
    alignas(64) gcm_context_data state{};
    const Functions* fns = nullptr;
    std::atomic<uint64_t>* opened = nullptr;
    unsigned char rawKey[32]{};
    unsigned char iv[kIvLen]{};
    unsigned char aad[kMaxAad]{};
    unsigned char tag[kTagLen]{};
    size_t aadLen = 0, tagLen = kTagLen;
    bool enc = false, haveKey = false, haveIv = false, started = false;
    bool haveTag = false;
    EVP_CIPHER_CTX* openssl = nullptr;  // once set, every call goes there
};

// The inner context is freed first, because the wipe also clears the pointer to it. The wipe is
// there because the structure holds the key in raw and expanded form.
void FreeCtx(void* vctx) {
    auto* c = static_cast<Ctx*>(vctx);
    if (c == nullptr)
        return;
    EVP_CIPHER_CTX_free(c->openssl);
    OPENSSL_cleanse(c, sizeof(*c));
    delete c;
}

template <int Bits>
void* NewCtx(void* provCtx) {
    auto* v = static_cast<Variant*>(provCtx);
    auto* c = new (std::nothrow) Ctx;
    if (c != nullptr) {
        c->fns = Bits == 128 ? &v->aes128 : &v->aes256;
        c->opened = &v->opened;
    }
    return c;
}

void* DupCtx(void* vctx) {
    auto* c = static_cast<Ctx*>(vctx);
    // Copies key, state and flags in one go, but also the pointer to the inner context, which
    // needs a copy of its own.
    auto* d = new (std::nothrow) Ctx(*c);
    if (d == nullptr)
        return nullptr;
    // Cleared at once so that a failure below cannot free the context that still belongs to the
    // original.
    d->openssl = nullptr;
    if (c->openssl != nullptr) {
        d->openssl = EVP_CIPHER_CTX_new();
        if (d->openssl == nullptr || EVP_CIPHER_CTX_copy(d->openssl, c->openssl) != 1) {
            FreeCtx(d);
            return nullptr;
        }
    }
    return d;
}

// Moves the context to OpenSSL's implementation with the key, IV, tag and data given so far.
bool HandOver(Ctx* c) {
    if (c->openssl != nullptr)
        return true;
    // Once ciphertext processing has begun, the running state is in the library's format and the
    // earlier input is gone, so a move is refused.
    if (c->started)
        return false;
    EVP_CIPHER_CTX* o = EVP_CIPHER_CTX_new();
    int n = 0;
    // Replays in the order OpenSSL needs: key and IV first, then the tag, then the authenticated
    // data, which is an update without an output buffer. Parts not given yet are left out and can
    // follow later.
    if (o == nullptr ||
        EVP_CipherInit_ex2(o, c->fns->openssl, c->haveKey ? c->rawKey : nullptr,
                           c->haveIv ? c->iv : nullptr, c->enc, nullptr) != 1 ||
        (c->haveTag &&
         EVP_CIPHER_CTX_ctrl(o, EVP_CTRL_AEAD_SET_TAG, int(c->tagLen), c->tag) != 1) ||
        (c->aadLen > 0 && EVP_CipherUpdate(o, nullptr, &n, c->aad, int(c->aadLen)) != 1)) {
        EVP_CIPHER_CTX_free(o);
        return false;
    }
    // Stored after every step has succeeded, so a failed move leaves the context as it was.
    c->openssl = o;
    return true;
}

bool GetSize(const OSSL_PARAM* p, size_t& value) {
    return OSSL_PARAM_get_size_t(p, &value) == 1;
}

// Takes the parameters one by one. An IV length of 12 needs no action, a key length must match,
// and a tag is stored. The first other entry moves the context to OpenSSL and passes the whole
// list on, including entries already read.
int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
    auto* c = static_cast<Ctx*>(vctx);
    if (params == nullptr)
        return 1;
    if (c->openssl != nullptr)
        return EVP_CIPHER_CTX_set_params(c->openssl, params);
    for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
        size_t n = 0;
        if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_IVLEN) == 0 && GetSize(p, n) && n == kIvLen)
            continue;
        if (std::strcmp(p->key, OSSL_CIPHER_PARAM_KEYLEN) == 0) {
            if (!GetSize(p, n) || n != c->fns->keyLen)
                return 0;
            continue;
        }
        if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_TAG) == 0) {
            if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size == 0 ||
                p->data_size > kTagLen)
                return 0;
            // A tag entry without data sets the length alone. With data of 12 bytes, tagLen
            // becomes 12 and Final compares that many.
            if (p->data != nullptr) {
                std::memcpy(c->tag, p->data, p->data_size);
                c->haveTag = true;
            }
            c->tagLen = p->data_size;
            continue;
        }
        // The TLS 1.2 record controls and other IV lengths are OpenSSL's business.
        return HandOver(c) && EVP_CIPHER_CTX_set_params(c->openssl, params) == 1;
    }
    return 1;
}

// Shared by both directions. Key and IV may be null, and the ones from an earlier call then stay
// in use, so a caller can set the key once and give a new IV per message.
int Init(Ctx* c, const unsigned char* key, size_t keyLen, const unsigned char* iv, size_t ivLen,
         const OSSL_PARAM params[], int enc) {
    // A new message: what the last one left is dropped.
    c->enc = enc != 0;
    c->started = c->haveTag = false;
    c->aadLen = 0;
    // Encryption is done by OpenSSL throughout. The new key and IV reach it through the call
    // below, not through HandOver, which replays older ones.
    if (c->enc && !HandOver(c))
        return 0;
    // A handed-over context stays with OpenSSL, even if it is now set up for decryption. The null
    // cipher keeps the one already chosen.
    if (c->openssl != nullptr)
        return EVP_CipherInit_ex2(c->openssl, nullptr, key, iv, enc, params);
    if (key != nullptr) {
        if (keyLen != c->fns->keyLen)
            return 0;
        // The order is fixed: the precomputation works on the expanded key. The raw key is kept
        // for a later HandOver.
        c->fns->expandKey(key, c->key.expanded_keys);
        c->fns->precompute(&c->key);
        std::memcpy(c->rawKey, key, keyLen);
        c->haveKey = true;
    }
    if (iv != nullptr) {
        if (ivLen != kIvLen)
            return 0;
        std::memcpy(c->iv, iv, kIvLen);
        c->haveIv = true;
    }
    // Comes last, because haveTag was cleared above and a HandOver caused by a parameter needs the
    // new key and IV.
    return SetCtxParams(c, params);
}

int EncryptInit(void* vctx, const unsigned char* key, size_t keyLen, const unsigned char* iv,
                size_t ivLen, const OSSL_PARAM params[]) {
    return Init(static_cast<Ctx*>(vctx), key, keyLen, iv, ivLen, params, 1);
}

int DecryptInit(void* vctx, const unsigned char* key, size_t keyLen, const unsigned char* iv,
                size_t ivLen, const OSSL_PARAM params[]) {
    return Init(static_cast<Ctx*>(vctx), key, keyLen, iv, ivLen, params, 0);
}

// Put off until the first ciphertext or Final, because init takes the authenticated data in one
// piece while callers may deliver it in several.
void Start(Ctx* c) {
    if (!c->started) {
        c->fns->init(&c->key, &c->state, c->iv, c->aad, c->aadLen);
        c->started = true;
    }
}

int Update(void* vctx, unsigned char* out, size_t* outl, size_t outSize, const unsigned char* in,
           size_t inl) {
    auto* c = static_cast<Ctx*>(vctx);
    if (c->openssl != nullptr) {
        int n = 0;
        if (inl > INT_MAX || EVP_CipherUpdate(c->openssl, out, &n, in, int(inl)) != 1)
            return 0;
        *outl = size_t(n);
        return 1;
    }
    if (!c->haveKey || !c->haveIv)
        return 0;
    if (out == nullptr) {  // data to authenticate only
        if (c->started)
            return 0;
        if (inl > kMaxAad - c->aadLen)
            return HandOver(c) ? Update(c, out, outl, outSize, in, inl) : 0;
        std::memcpy(c->aad + c->aadLen, in, inl);
        c->aadLen += inl;
        *outl = inl;
        return 1;
    }
    if (outSize < inl)
        return 0;
    Start(c);
    if (inl > 0) {
        c->fns->decUpdate(&c->key, &c->state, out, in, inl);
        c->opened->fetch_add(inl, std::memory_order_relaxed);
    }
    *outl = inl;
    return 1;
}

// Produces no bytes; on the fast path the result says whether the tag matched.
int Final(void* vctx, unsigned char* out, size_t* outl, size_t) {
    auto* c = static_cast<Ctx*>(vctx);
    if (c->openssl != nullptr) {
        int n = 0;
        if (EVP_CipherFinal_ex(c->openssl, out, &n) != 1)
            return 0;
        *outl = size_t(n);
        return 1;
    }
    if (!c->haveKey || !c->haveIv)
        return 0;
    // Needed for a message without ciphertext, where no Update has started it.
    Start(c);
    // A nonce serves one message: the next needs a fresh IV.
    c->haveIv = c->started = false;
    *outl = 0;
    // Without an expected tag nothing can be verified, so this counts as failure. The IV has been
    // used up by then all the same.
    if (!c->haveTag)
        return 0;
    // A shorter tag is the full tag's prefix.
    unsigned char computed[kTagLen];
    c->fns->decFinal(&c->key, &c->state, computed, kTagLen);
    c->haveTag = false;
    // Compares in constant time, so the duration does not tell how many bytes matched. With tagLen
    // 12 the first 12 of the 16 computed bytes count.
    return CRYPTO_memcmp(computed, c->tag, c->tagLen) == 0;
}

// Single entry for both steps: a null input means finish, otherwise it is an update. EVP_Cipher
// reports failure as a negative number and success as a length, which may be 0.
int Cipher(void* vctx, unsigned char* out, size_t* outl, size_t outSize, const unsigned char* in,
           size_t inl) {
    auto* c = static_cast<Ctx*>(vctx);
    if (c->openssl != nullptr) {
        int n = inl > INT_MAX ? -1 : EVP_Cipher(c->openssl, out, in, unsigned(inl));
        if (n < 0)
            return 0;
        *outl = size_t(n);
        return 1;
    }
    return in != nullptr ? Update(c, out, outl, outSize, in, inl) : Final(c, out, outl, outSize);
}

// Fills in just the entries the caller asked for; locate returns null for the others. After a
// hand-over OpenSSL answers in full.
int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
    auto* c = static_cast<Ctx*>(vctx);
    if (c->openssl != nullptr)
        return EVP_CIPHER_CTX_get_params(c->openssl, params);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, kIvLen) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, c->fns->keyLen) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, c->tagLen) != 1)
        return 0;
    // A tag to read out comes from encryption, and the TLS 1.2 record state exists only
    // once OpenSSL's implementation holds the context.
    for (p = params; p->key != nullptr; ++p)
        if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_TAG) == 0 ||
            std::strncmp(p->key, "tls", 3) == 0)
            return 0;
    return 1;
}

// Describes the cipher without a context. The key length is in bytes, 256 / 8 = 32, and the block
// size is 1 because GCM handles data of any length like a stream cipher.
template <int Bits>
int GetParams(OSSL_PARAM params[]) {
    struct {
        const char* key;
        size_t value;
    } const sizes[] = {{OSSL_CIPHER_PARAM_KEYLEN, Bits / 8},
                       {OSSL_CIPHER_PARAM_IVLEN, kIvLen},
                       {OSSL_CIPHER_PARAM_BLOCK_SIZE, 1}};
    for (const auto& s : sizes) {
        OSSL_PARAM* p = OSSL_PARAM_locate(params, s.key);
        if (p != nullptr && OSSL_PARAM_set_size_t(p, s.value) != 1)
            return 0;
    }
    // AEAD and custom IV are 1, which tells OpenSSL that the cipher takes a tag and manages its IV
    // itself.
    struct {
        const char* key;
        int value;
    } const flags[] = {{OSSL_CIPHER_PARAM_AEAD, 1},
                       {OSSL_CIPHER_PARAM_CUSTOM_IV, 1},
                       {OSSL_CIPHER_PARAM_CTS, 0},
                       {OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, 0},
                       {OSSL_CIPHER_PARAM_HAS_RAND_KEY, 0}};
    for (const auto& f : flags) {
        OSSL_PARAM* p = OSSL_PARAM_locate(params, f.key);
        if (p != nullptr && OSSL_PARAM_set_int(p, f.value) != 1)
            return 0;
    }
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    return p == nullptr || OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE) == 1;
}

// Has to be kept in step with GetParams, which answers these same entries.
const OSSL_PARAM kGettable[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
                                OSSL_PARAM_END};
// The two TLS entries are listed although the fast path refuses them, because a handed-over
// context can answer them.
const OSSL_PARAM kGettableCtx[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
    OSSL_PARAM_END};
// Includes the TLS 1.2 controls: OpenSSL must see them as supported for them to reach
// SetCtxParams, where they cause the hand-over.
const OSSL_PARAM kSettableCtx[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
    OSSL_PARAM_END};

const OSSL_PARAM* Gettable(void*) {
    return kGettable;
}
const OSSL_PARAM* GettableCtx(void*, void*) {
    return kGettableCtx;
}
const OSSL_PARAM* SettableCtx(void*, void*) {
    return kSettableCtx;
}

// The table stores one generic function type and OpenSSL casts back according to the id beside it.
// The compiler cannot check this, so a function's signature must match its id exactly.
template <typename F>
void (*Fn(F f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

// One table per key size. NewCtx and GetParams are the entries that differ; the others find the
// size through the context.
template <int Bits>
const OSSL_DISPATCH* CipherFunctions() {
    static const OSSL_DISPATCH table[] = {{OSSL_FUNC_CIPHER_NEWCTX, Fn(&NewCtx<Bits>)},
                                          {OSSL_FUNC_CIPHER_FREECTX, Fn(&FreeCtx)},
                                          {OSSL_FUNC_CIPHER_DUPCTX, Fn(&DupCtx)},
                                          {OSSL_FUNC_CIPHER_ENCRYPT_INIT, Fn(&EncryptInit)},
                                          {OSSL_FUNC_CIPHER_DECRYPT_INIT, Fn(&DecryptInit)},
                                          {OSSL_FUNC_CIPHER_UPDATE, Fn(&Update)},
                                          {OSSL_FUNC_CIPHER_FINAL, Fn(&Final)},
                                          {OSSL_FUNC_CIPHER_CIPHER, Fn(&Cipher)},
                                          {OSSL_FUNC_CIPHER_GET_PARAMS, Fn(&GetParams<Bits>)},
                                          {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, Fn(&GetCtxParams)},
                                          {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, Fn(&SetCtxParams)},
                                          {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, Fn(&Gettable)},
                                          {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, Fn(&GettableCtx)},
                                          {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, Fn(&SettableCtx)},
                                          {0, nullptr}};
    return table;
}

const OSSL_ALGORITHM* Query(void*, int operation, int* noCache) {
    static const OSSL_ALGORITHM ciphers[] = {
        {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=multidl-gcm",
         CipherFunctions<128>(), "AES-128-GCM on the multi-buffer library"},
        {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=multidl-gcm",
         CipherFunctions<256>(), "AES-256-GCM on the multi-buffer library"},
        {nullptr, nullptr, nullptr, nullptr}};
    *noCache = 0;
    return operation == OSSL_OP_CIPHER ? ciphers : nullptr;
}

template <GcmCode Code>
int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provCtx) {
    static const OSSL_DISPATCH functions[] = {{OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(&Query)},
                                              {0, nullptr}};
    *out = functions;
    *provCtx = VariantOf(Code);
    return 1;
}

// Each code has its own context, so that the tests can hold every code this processor runs
// at once.
template <GcmCode Code>
OSSL_LIB_CTX* Build() {
    Variant* v = VariantOf(Code);
    if (!GcmRuns(Code))
        return nullptr;
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib != nullptr && OSSL_PROVIDER_load(lib, "default") != nullptr) {
        v->aes128.openssl = EVP_CIPHER_fetch(lib, "AES-128-GCM", "provider=default");
        v->aes256.openssl = EVP_CIPHER_fetch(lib, "AES-256-GCM", "provider=default");
        if (v->aes128.openssl != nullptr && v->aes256.openssl != nullptr &&
            OSSL_PROVIDER_add_builtin(lib, kProviderName, ProviderInit<Code>) == 1 &&
            OSSL_PROVIDER_load(lib, kProviderName) != nullptr)
            return lib;
    }
    EVP_CIPHER_free(v->aes128.openssl);
    EVP_CIPHER_free(v->aes256.openssl);
    v->aes128.openssl = v->aes256.openssl = nullptr;
    OSSL_LIB_CTX_free(lib);
    return nullptr;
}

template <GcmCode Code>
OSSL_LIB_CTX* Context() {
    static OSSL_LIB_CTX* lib = Build<Code>();
    return lib;
}

}  // namespace

// What each code executes, as the library itself asks of its SSE, AVX2 and AVX-512 code.
bool GcmRuns(GcmCode code) {
    __builtin_cpu_init();
    bool sse = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("aes") &&
               __builtin_cpu_supports("pclmul");
    bool avx2 = sse && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                __builtin_cpu_supports("bmi2");
    switch (code) {
        case GcmCode::openssl:
            return true;
        case GcmCode::sse:
            return sse;
        case GcmCode::avx2:
            return avx2;
        case GcmCode::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("vaes") &&
                   __builtin_cpu_supports("vpclmulqdq");
    }
    return false;
}

OSSL_LIB_CTX* GcmLibraryContext(GcmCode code) {
    switch (code) {
        case GcmCode::sse:
            return Context<GcmCode::sse>();
        case GcmCode::avx2:
            return Context<GcmCode::avx2>();
        case GcmCode::avx512:
            return Context<GcmCode::avx512>();
        case GcmCode::openssl:
            break;
    }
    return nullptr;
}

uint64_t GcmBytesOpened(GcmCode code) {
    Variant* v = VariantOf(code);
    return v != nullptr ? v->opened.load(std::memory_order_relaxed) : 0;
}

}  // namespace multidl

#endif
