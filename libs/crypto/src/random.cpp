#include "nimbrel/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "openssl_error.hpp"

namespace nimbrel::crypto {

Status fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int; draw large requests in pieces.
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
            return fail("secure random source failed: " + detail::openssl_error_text());
        done += chunk;
    }
    return {};
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    if (auto st = fill_random(out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace nimbrel::crypto
