#pragma once
// The guard of the extension routes: an exact Origin allow-list, optional
// HMAC-SHA256 request signing with a 60-second freshness window and a
// replay record, and one fixed-window rate limit shared by every guarded
// route. A refused request costs no admission.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nimbrel/http/message.hpp"
#include "nimbrel/local_api/config.hpp"

namespace nimbrel::local_api {

struct LocalApiState;

inline constexpr std::chrono::seconds kSignatureWindow{60};
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::uint32_t kRateMaxRequests = 300;

// Nonces accepted within the last 60 seconds, each with the monotonic time
// it was first accepted. Bounded: the rate limit admits far fewer signed
// requests per window than the capacity, so a full record means something is
// wrong and signed requests are refused until entries age out.
inline constexpr std::size_t kNonceCacheCapacity = 4096;
inline constexpr std::size_t kMaxNonceBytes = 128;

class NonceCache {
public:
    enum class Outcome { Recorded, Replay, Full };

    explicit NonceCache(std::size_t capacity = kNonceCacheCapacity) : capacity_(capacity) {}

    // Prunes entries 60 seconds old or older, then records the nonce unless
    // it is still recorded (a replay) or the record is full.
    Outcome insert_fresh(std::string_view nonce, MonotonicTime now);
    // Prunes, then tells whether the nonce is still recorded.
    bool contains(std::string_view nonce, MonotonicTime now);
    std::size_t size() const;

private:
    void prune(MonotonicTime now);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, MonotonicTime> seen_;
    // The same entries in acceptance order, so pruning looks only at the
    // oldest ones instead of walking the whole map on every request.
    std::deque<std::pair<MonotonicTime, std::string>> order_;
};

// Fixed windows: a window starts at creation and again at the first call
// that finds `window` elapsed; within one, the first `max_requests` pass.
class RateLimiter {
public:
    RateLimiter(std::chrono::steady_clock::duration window, std::uint32_t max_requests, MonotonicTime now);
    bool allow(MonotonicTime now);

private:
    std::mutex mutex_;
    std::chrono::steady_clock::duration window_;
    std::uint32_t max_requests_;
    MonotonicTime window_start_;
    std::uint32_t count_ = 0;
};

// An optional sign ("+" or "-") then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The signature a client sends: lower-case hex HMAC-SHA256 under the shared
// secret of "{timestamp}.{nonce}", both exactly as sent.
std::string request_signature(std::string_view secret, std::string_view timestamp, std::string_view nonce);

// The guard's verdict on a request. A signed request's nonce is only
// checked against the replay record here; it is recorded by
// `admit_extension_request` once the rate limit has let the request through,
// so a refused request never takes a place in the record.
struct GuardVerdict {
    bool allowed = false;
    std::optional<std::string> nonce;
};

// An allowed Origin and, with a shared secret, a fresh timestamp, a nonce of
// at most 128 bytes that is not recorded and a correct signature. Does not log.
GuardVerdict check_extension_request(const http::Headers& headers, const LocalApiState& state);

// The extension routes' whole admission: the guard (403), the rate limit
// (429), then the nonce record (403 for a replay that raced this one or a
// full record). Logs each refusal; an empty optional means go on.
std::optional<http::Response> admit_extension_request(const LocalApiState& state, const http::Headers& headers,
                                                      std::string_view path);

}  // namespace nimbrel::local_api
