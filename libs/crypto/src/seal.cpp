#include "nimbrel/crypto/seal.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "openssl_error.hpp"

namespace nimbrel::crypto {

namespace {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Sets up AES-256-GCM with a 12-byte nonce for one direction.
Result<CipherCtx> make_cipher(bool encrypt, const Sha256Digest& key, const std::uint8_t* nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("bad key: " + detail::openssl_error_text("cannot allocate cipher context"));
    int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    if (ok != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) != 1)
        return fail("bad key: " + detail::openssl_error_text());
    ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce)
                 : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
    if (ok != 1) return fail("bad key: " + detail::openssl_error_text());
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
    auto ctx = make_cipher(true, key, blob.data());
    if (!ctx) return std::unexpected(ctx.error());
    int len = 0;
    std::uint8_t* out = blob.data() + kSealNonceSize;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx->get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return fail("encryption failed: " + detail::openssl_error_text());
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx->get(), out + len, &tail) != 1)
        return fail("encryption failed: " + detail::openssl_error_text());
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                            blob.data() + kSealNonceSize + plaintext.size()) != 1)
        return fail("encryption failed: " + detail::openssl_error_text());
    return base64_encode(blob);
}

Result<Bytes> unseal(std::string_view sealed, std::string_view secret, std::string_view what) {
    auto blob = base64_decode(sealed);
    if (!blob) return std::unexpected(blob.error());
    if (blob->size() < kSealNonceSize) return fail("encrypted blob is shorter than one nonce — corrupted?");
    const std::string tampered = "decryption failed — wrong secret, or " + std::string(what) + " was tampered with";
    if (blob->size() < kSealNonceSize + kSealTagSize) return fail(tampered);
    auto key = sealing_key(secret);
    auto ctx = make_cipher(false, key, blob->data());
    if (!ctx) return std::unexpected(ctx.error());
    std::size_t ct_len = blob->size() - kSealNonceSize - kSealTagSize;
    const std::uint8_t* ct = blob->data() + kSealNonceSize;
    Bytes plain(ct_len);
    int len = 0;
    if (ct_len > 0 && EVP_DecryptUpdate(ctx->get(), plain.data(), &len, ct, static_cast<int>(ct_len)) != 1)
        return fail(tampered);
    Bytes tag(ct + ct_len, ct + ct_len + kSealTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize), tag.data()) != 1)
        return fail(tampered);
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) != 1) {
        ERR_clear_error();
        return fail(tampered);
    }
    plain.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return plain;
}

}  // namespace nimbrel::crypto
