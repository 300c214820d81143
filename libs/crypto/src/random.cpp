#include "nimbrel/crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "openssl_error.hpp"

namespace nimbrel::crypto {

namespace {

// OpenSSL's generator costs microseconds a call under contention (a shared
// lock on its library context), and every audited request draws two small
// values: an event id and a nonce. Small draws come from a per-thread block
// of the generator's output instead; what is handed out is wiped from the
// block. A child made by fork starts with a copy of its parent's blocks, so
// a fork makes every block stale.
constexpr std::size_t kPooledDraw = 64;
constexpr std::size_t kBlock = 1024;

std::atomic<unsigned> g_forks{0};

struct Block {
    std::array<std::uint8_t, kBlock> bytes{};
    std::size_t left = 0;
    unsigned forks = 0;
    ~Block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local Block t_block;

bool watch_forks() {
    static const bool registered =
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    return registered;
}

Status generate(std::uint8_t* out, std::size_t size) {
    // RAND_bytes takes an int; draw large requests in pieces.
    std::size_t done = 0;
    while (done < size) {
        std::size_t chunk = std::min<std::size_t>(size - done, INT_MAX);
        if (RAND_bytes(out + done, static_cast<int>(chunk)) != 1)
            return fail("secure random source failed: " + detail::openssl_error_text());
        done += chunk;
    }
    return {};
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
    if (out.size() > kPooledDraw || !watch_forks()) return generate(out.data(), out.size());
    Block& b = t_block;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (b.forks != forks) {
        OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
        b.left = 0;
        b.forks = forks;
    }
    if (b.left < out.size()) {
        if (auto st = generate(b.bytes.data(), b.bytes.size()); !st) {
            b.left = 0;
            return st;
        }
        b.left = b.bytes.size();
    }
    std::uint8_t* from = b.bytes.data() + (b.bytes.size() - b.left);
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    b.left -= out.size();
    return {};
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    if (auto st = fill_random(out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace nimbrel::crypto
