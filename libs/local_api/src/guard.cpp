/*
 * Gates the extension routes of the local API. check_extension_request matches the Origin against
 * the allowed list. When a shared secret is configured, it also requires a timestamp, a nonce and
 * an HMAC-SHA256 signature over them. admit_extension_request then applies the shared RateLimiter
 * and records the nonce in the NonceCache, turning any refusal into a 403 or 429 response. The
 * nonce is only looked up during the check and is recorded after rate limiting under the cache's
 * lock, so two concurrent requests with one nonce cannot both be recorded.
 */
#include "nimbrel/local_api/guard.hpp"

#include <algorithm>
#include <limits>

#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/local_api/local_api.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::local_api {

// Drops entries from the oldest end once they are a full window old. The map entry is erased only
// if it still carries the same time, because a key recorded again later keeps a newer time there
// and must survive the removal of its older queue entry. Called only with mutex_ held.
void NonceCache::prune(MonotonicTime now) {
    while (!order_.empty() && now - order_.front().first >= kSignatureWindow) {
        auto it = seen_.find(order_.front().second);
        if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
        order_.pop_front();
    }
}

// Returns Replay for a key seen within the window and Full when capacity_ entries are queued;
// otherwise it records the key in both the map and the time-ordered queue. Full refuses new nonces
// until pruning frees room, and it never evicts live ones.
NonceCache::Outcome NonceCache::insert_fresh(std::string_view nonce, MonotonicTime now) {
    std::lock_guard lock(mutex_);
    prune(now);
    // A monotonic clock keeps `order_` sorted by time; should an entry ever
    // be older than the front, this still catches it.
    std::string key(nonce);
    if (auto it = seen_.find(key); it != seen_.end()) {
        if (now - it->second < kSignatureWindow) return Outcome::Replay;
        seen_.erase(it);
    }
    if (order_.size() >= capacity_) return Outcome::Full;
    seen_.emplace(key, now);
    order_.emplace_back(now, std::move(key));
    return Outcome::Recorded;
}

// Read-only lookup used during the signature check; recording the nonce is left to insert_fresh.
bool NonceCache::contains(std::string_view nonce, MonotonicTime now) {
    std::lock_guard lock(mutex_);
    prune(now);
    auto it = seen_.find(std::string(nonce));
    return it != seen_.end() && now - it->second < kSignatureWindow;
}

std::size_t NonceCache::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

RateLimiter::RateLimiter(std::chrono::steady_clock::duration window, std::uint32_t max_requests, MonotonicTime now)
    : window_(window), max_requests_(max_requests), window_start_(now) {}

// Fixed window, not sliding: the counter resets only when a request arrives a full window after
// window_start_. With a 60 s window starting at 0 and a limit of 3, calls at 0, 10 and 20 s pass,
// a call at 30 s is refused, and a call at 61 s starts a new window at 61 s.
bool RateLimiter::allow(MonotonicTime now) {
    std::lock_guard lock(mutex_);
    auto elapsed = now - window_start_;
    // A now earlier than window_start_ counts as no time passed, so it can never trigger a reset.
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    if (elapsed >= window_) {
        window_start_ = now;
        count_ = 0;
    }
    if (count_ < max_requests_) {
        ++count_;
        return true;
    }
    return false;
}

// Accepts an optional sign, then one or more ASCII digits and nothing else. Digits accumulate as a
// negative number so the int64 minimum is reachable: "-9223372036854775808" yields it.
// "+9223372036854775808" also reaches kMin and is refused, because its negation would overflow.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number, whose range is one larger.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Guards v*10 - d >= kMin. Integer division truncates toward zero, which rounds this
        // negative bound up to exactly the smallest v that still fits.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (negative) return v;
    if (v == kMin) return std::nullopt;
    return -v;
}

// Hex of the HMAC-SHA256, keyed by the secret, over timestamp, a dot and nonce. The client must
// sign the header texts exactly as sent.
std::string request_signature(std::string_view secret, std::string_view timestamp, std::string_view nonce) {
    crypto::HmacSha256 mac{crypto::ByteView(secret)};
    mac.update(crypto::ByteView(timestamp));
    mac.update(crypto::ByteView("."));
    mac.update(crypto::ByteView(nonce));
    return crypto::hex_encode(mac.finish());
}

namespace {

std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name) {
    auto v = http::find_header(headers, name);
    if (!v || !http::is_visible_ascii(*v)) return std::nullopt;
    return v;
}

}  // namespace

// Without a shared secret this returns allowed with no nonce. With a secret, an allowed verdict
// carries the nonce for admit_extension_request to record. Any missing header, or one that is not
// visible ASCII, refuses.
GuardVerdict check_extension_request(const http::Headers& headers, const LocalApiState& state) {
    GuardVerdict refused;
    auto origin = usable_header(headers, "Origin");
    if (!origin) return refused;
    const auto& allowed = *state.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) return refused;
    if (!state.shared_secret) return GuardVerdict{true, std::nullopt};

    auto timestamp = usable_header(headers, "X-Nimbrel-Timestamp");
    auto nonce = usable_header(headers, "X-Nimbrel-Nonce");
    auto signature = usable_header(headers, "X-Nimbrel-Signature");
    if (!signature || !timestamp || !nonce) return refused;
    if (nonce->size() > kMaxNonceBytes) return refused;
    auto ts = parse_signed_decimal(*timestamp);
    if (!ts) return refused;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.env->clock().time_since_epoch()).count();
    // Widened to 128 bits because ts may be any int64 and the subtraction could overflow 64 bits.
    // The request is refused when its timestamp is more than kSignatureWindow.count() seconds from
    // wall-clock now in either direction.
    const __int128 distance = static_cast<__int128>(now) - static_cast<__int128>(*ts);
    if (distance > kSignatureWindow.count() || distance < -kSignatureWindow.count()) return refused;

    const std::string expected = request_signature(*state.shared_secret, *timestamp, *nonce);
    // A length mismatch is refused up front, so the constant-time comparison only runs on
    // equal-length inputs.
    if (signature->size() != expected.size()) return refused;
    if (!crypto::constant_time_equal(crypto::ByteView(*signature), crypto::ByteView(expected))) return refused;
    if (state.nonce_cache->contains(*nonce, state.env->monotonic())) return refused;
    return GuardVerdict{true, std::string(*nonce)};
}

std::optional<http::Response> admit_extension_request(const LocalApiState& state, const http::Headers& headers,
                                                      std::string_view path) {
    auto refusal = [](unsigned status) {
        http::Response r;
        r.status = status;
        return r;
    };
    // Checks run in order: origin and signature, then rate limit, then nonce recording. Requests
    // that fail the first check never use up rate-limit slots. Returns nullopt to admit.
    GuardVerdict verdict = check_extension_request(headers, state);
    if (!verdict.allowed) {
        logging::warn(kLogTarget, "local API: rejected {} from an unrecognized or missing Origin", path);
        return refusal(403);
    }
    if (!state.rate_limiter->allow(state.env->monotonic())) {
        logging::warn(kLogTarget, "local API: rate limit exceeded on {}", path);
        return refusal(429);
    }
    if (verdict.nonce) {
        // Recording rechecks the nonce under the cache lock. A concurrent request with the same
        // nonce that also passed contains gets Replay here.
        switch (state.nonce_cache->insert_fresh(*verdict.nonce, state.env->monotonic())) {
            case NonceCache::Outcome::Recorded:
                break;
            case NonceCache::Outcome::Replay:
                logging::warn(kLogTarget, "local API: rejected {} from an unrecognized or missing Origin", path);
                return refusal(403);
            case NonceCache::Outcome::Full:
                logging::warn(
                    kLogTarget,
                    "local API: rejected {}: the replay record is full, signed requests are refused until it drains",
                    path);
                return refusal(403);
        }
    }
    return std::nullopt;
}

}  // namespace nimbrel::local_api
