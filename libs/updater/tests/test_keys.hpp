/*
 * SigningKey generates a new Ed25519 key pair in its constructor and throws if OpenSSL key
 * generation fails, so each instance is a distinct signer. public_key() returns the raw 32 public
 * bytes, and sign() returns the 64-byte signature over the whole message, the lengths the manifest
 * checks accept.
 */
#pragma once
// A fresh Ed25519 key pair per test run, for signing manifests.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::updater_test {

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* k = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) throw std::runtime_error("keygen");
        EVP_PKEY_CTX_free(ctx);
        key_.reset(k);
    }
    crypto::Bytes public_key() const {
        crypto::Bytes out(32);
        std::size_t len = out.size();
        EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
        return out;
    }
    crypto::Bytes sign(std::string_view message) const {
        crypto::Bytes sig(64);
        std::size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 takes no separate digest, so the digest argument is null and signing is the
        // one-shot EVP_DigestSign.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    // The Free deleter calls EVP_PKEY_free when the SigningKey is destroyed.
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace nimbrel::updater_test
