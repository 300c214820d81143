#pragma once
// SHA-256 and HMAC-SHA256.
#include <array>
#include <cstdint>
#include <memory>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental SHA-256, for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(ByteView data);
    // Ends the computation; the object may not be updated afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Incremental HMAC-SHA256 (signed exports, request signatures).
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;
    void update(ByteView data);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Compares in time that depends only on the lengths, so a caller checking a
// MAC or token leaks nothing about where the first difference lies.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace nimbrel::crypto
