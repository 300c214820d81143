#include "nimbrel/crypto/seal.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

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

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // also wipes the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One context per thread and direction, given a new key and nonce for each
// message. A call that fails part-way resets it, and a reset context (no
// cipher) is set up from scratch on its next use.
thread_local CipherCtx t_encrypt;
thread_local CipherCtx t_decrypt;

// AES-256-GCM with a 12-byte nonce, set up for one message in one direction.
// The context stays this thread's; the caller must not keep it past its call.
Result<EVP_CIPHER_CTX*> cipher_for(bool encrypt, const Sha256Digest& key, const std::uint8_t* nonce) {
    CipherCtx& slot = encrypt ? t_encrypt : t_decrypt;
    if (!slot) slot.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (!slot || !cipher) return fail("bad key: " + detail::openssl_error_text("cannot set up AES-256-GCM"));
    EVP_CIPHER_CTX* ctx = slot.get();
    const int enc = encrypt ? 1 : 0;
    if ((!EVP_CIPHER_CTX_get0_cipher(ctx) &&
         (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) != 1)) ||
        EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce, enc, nullptr) != 1) {
        auto text = detail::openssl_error_text();
        EVP_CIPHER_CTX_reset(ctx);
        return fail("bad key: " + text);
    }
    return ctx;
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
        EVP_CIPHER_CTX_reset(*ctx);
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
        EVP_CIPHER_CTX_reset(*ctx);
        return fail(tampered);
    }
    plain.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return plain;
}

}  // namespace nimbrel::crypto
