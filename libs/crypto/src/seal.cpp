#include "nimbrel/crypto/seal.hpp"

#include <openssl/evp.h>

#include <climits>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "openssl_error.hpp"

namespace nimbrel::crypto {

namespace {
// Fetched once: naming the cipher by its legacy getter makes OpenSSL look it
// up again, under a process-wide lock, at every init, and that lookup cost
// more than sealing a small payload.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// One context per thread and direction, given a new key and nonce for each
// message. `ready` is cleared whenever a call fails part-way, so the next use
// sets the context up from scratch.
struct CipherSlot {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool ready = false;
    CipherSlot() = default;
    CipherSlot(const CipherSlot&) = delete;
    CipherSlot& operator=(const CipherSlot&) = delete;
    ~CipherSlot() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
};
thread_local CipherSlot t_encrypt;
thread_local CipherSlot t_decrypt;

// AES-256-GCM with a 12-byte nonce, set up for one message in one direction.
// The context stays this thread's; the caller must not keep it past its call.
Result<EVP_CIPHER_CTX*> cipher_for(bool encrypt, const Sha256Digest& key, const std::uint8_t* nonce) {
    CipherSlot& slot = encrypt ? t_encrypt : t_decrypt;
    if (!slot.ctx) slot.ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (!slot.ctx || !cipher) return fail("bad key: " + detail::openssl_error_text("cannot set up AES-256-GCM"));
    const int enc = encrypt ? 1 : 0;
    if (!slot.ready) {
        if (EVP_CipherInit_ex2(slot.ctx, cipher, nullptr, nullptr, enc, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(slot.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) != 1) {
            EVP_CIPHER_CTX_reset(slot.ctx);
            return fail("bad key: " + detail::openssl_error_text());
        }
        slot.ready = true;
    }
    if (EVP_CipherInit_ex2(slot.ctx, nullptr, key.data(), nonce, enc, nullptr) != 1) {
        slot.ready = false;
        EVP_CIPHER_CTX_reset(slot.ctx);
        return fail("bad key: " + detail::openssl_error_text());
    }
    return slot.ctx;
}

// Marks the thread's context for a fresh set-up after a failure part-way
// through a message.
void discard(bool encrypt) {
    CipherSlot& slot = encrypt ? t_encrypt : t_decrypt;
    slot.ready = false;
    if (slot.ctx) EVP_CIPHER_CTX_reset(slot.ctx);
}
}  // namespace

Sha256Digest sealing_key(std::string_view secret) { return sha256(secret); }

Result<std::string> seal(ByteView plaintext, std::string_view secret) {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 64)
        return fail("encryption failed: plaintext too large");
    Bytes blob(kSealNonceSize + plaintext.size() + kSealTagSize);
    if (auto st = fill_random(std::span(blob.data(), kSealNonceSize)); !st)
        return fail("encryption failed: " + st.error().message());
    auto key = sealing_key(secret);
    auto ctx = cipher_for(true, key, blob.data());
    if (!ctx) return std::unexpected(ctx.error());
    int len = 0;
    std::uint8_t* out = blob.data() + kSealNonceSize;
    int tail = 0;
    if ((!plaintext.empty() &&
         EVP_EncryptUpdate(*ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(*ctx, out + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                            blob.data() + kSealNonceSize + plaintext.size()) != 1) {
        auto text = detail::openssl_error_text();
        discard(true);
        return fail("encryption failed: " + text);
    }
    return base64_encode(blob);
}

Result<Bytes> unseal(std::string_view sealed, std::string_view secret, std::string_view what) {
    auto blob = base64_decode(sealed);
    if (!blob) return std::unexpected(blob.error());
    if (blob->size() < kSealNonceSize) return fail("encrypted blob is shorter than one nonce — corrupted?");
    const std::string tampered = "decryption failed — wrong secret, or " + std::string(what) + " was tampered with";
    if (blob->size() < kSealNonceSize + kSealTagSize) return fail(tampered);
    auto key = sealing_key(secret);
    auto ctx = cipher_for(false, key, blob->data());
    if (!ctx) return std::unexpected(ctx.error());
    std::size_t ct_len = blob->size() - kSealNonceSize - kSealTagSize;
    const std::uint8_t* ct = blob->data() + kSealNonceSize;
    Bytes plain(ct_len);
    int len = 0;
    Bytes tag(ct + ct_len, ct + ct_len + kSealTagSize);
    int tail = 0;
    if ((ct_len > 0 && EVP_DecryptUpdate(*ctx, plain.data(), &len, ct, static_cast<int>(ct_len)) != 1) ||
        EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(*ctx, plain.data() + len, &tail) != 1) {
        ERR_clear_error();
        discard(false);
        return fail(tampered);
    }
    plain.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return plain;
}

}  // namespace nimbrel::crypto
