#pragma once
// The operating system's cryptographically secure random source (through
// OpenSSL's DRBG, which is seeded from it).
#include <cstddef>
#include <cstdint>
#include <span>

#include "nimbrel/base/error.hpp"
#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

// Fills `out`; fails only when the random source cannot deliver.
Status fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

}  // namespace nimbrel::crypto
