/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL's EVP interfaces, one-shot and incremental,
 * and compares byte strings in constant time. The one-shot hmac_sha256 builds an HmacSha256, feeds
 * it once and finishes it. Sha256 and HmacSha256 keep their OpenSSL context behind a unique_ptr to
 * a private State, so a move only hands over that pointer and State's destructor frees the
 * context. Every OpenSSL failure is thrown as std::bad_alloc rather than returned. Callers feed
 * data with update and then call finish, which ends the digest; nothing here reinitialises the
 * context afterwards.
 */
#include "nimbrel/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>
#include <stdexcept>

namespace nimbrel::crypto {

namespace {
// Failures of these calls mean memory exhaustion or a broken OpenSSL build;
// they are not input-dependent, so they are treated like a failed allocation.
[[noreturn]] void openssl_failure() { throw std::bad_alloc(); }

// Fetched once: the legacy getter makes OpenSSL look the digest up again,
// under a process-wide lock, at every use.
const EVP_MD* sha256_md() {
    // The function-local static is initialised once and thread-safely, and it is never freed. A
    // failed fetch stores null for good, so every later call throws again instead of retrying.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) openssl_failure();
    return md;
}
}  // namespace

Sha256Digest sha256(ByteView data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) openssl_failure();
    return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    HmacSha256 h(key);
    h.update(data);
    return h.finish();
}

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

// state_ is fully constructed before the body runs. If initialisation throws, State's destructor
// still frees a context that was created but could not be set up.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) openssl_failure();
}
// These are defaulted here, where State is complete, as unique_ptr requires. A moved-from object
// holds no State and must not be used again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    // An empty view returns before OpenSSL is called, so a possibly null data pointer is never
    // passed in.
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) openssl_failure();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) openssl_failure();
    return out;
}

struct HmacSha256::State {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    ~State() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

// Each object fetches its own HMAC algorithm and builds a context on it. State frees the context
// before the algorithm it was made from.
HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>()) {
    state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!state_->mac) openssl_failure();
    state_->ctx = EVP_MAC_CTX_new(state_->mac);
    if (!state_->ctx) openssl_failure();
    char digest[] = "SHA256";
    // A size of 0 makes OpenSSL measure the name string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
    if (EVP_MAC_init(state_->ctx, k, key.size(), params) != 1) openssl_failure();
}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) openssl_failure();
}

Sha256Digest HmacSha256::finish() {
    Sha256Digest out{};
    std::size_t len = 0;
    // Requiring exactly the digest's size turns a short MAC into an exception rather than a digest
    // that is partly zero.
    if (EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) openssl_failure();
    return out;
}

// Unequal lengths return false at once, so only the content comparison is constant time and the
// length is not hidden. Two empty views are equal without calling CRYPTO_memcmp.
bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nimbrel::crypto
