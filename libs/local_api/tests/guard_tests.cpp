// The extension request guard: origin allow-list, signatures with their
// freshness window and replay record, and the shared rate limit.
#include "fixture.hpp"
#include "nimbrel/local_api/guard.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

// Accepts at most one leading sign followed by digits, across exactly the signed 64-bit range. One
// past either end, a lone sign, whitespace, a fraction or a hex prefix each give nullopt.
TEST(GuardParts, SignedDecimalAcceptsOneSignAndDigitsWithinSixtyFourBits) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"0", 0},
        {"+17", 17},
        {"-17", -17},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    // Streaming the text names the failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.want) << c.text;
}

TEST(GuardParts, SignatureIsLowerCaseHexHmacOverTimestampDotNonce) {
    // Reference values from an independent HMAC implementation.
    EXPECT_EQ(request_signature("s3cret", "1781577791", "nonce-1"),
              "3ed0654bbde9cc1202120f7bd22595d212e0affdbbef81c06d665f61a6021fdf");
    // An empty secret with an empty nonce still gives a full 64-character digest, and the
    // timestamp text is signed as written, "+" included.
    EXPECT_EQ(request_signature("", "+5", ""), "7a59c39399ad63d0eaad6de4b0fcbdc5f429957ed0a1f208c5133e5866dca942");
}

TEST(GuardParts, RateLimiterUsesFixedWindowsAndIgnoresAClockGoingBack) {
    const MonotonicTime t0{std::chrono::seconds(1000)};
    // Windows of 60 s, with at most 3 admissions in each, the first starting at t0.
    RateLimiter limiter(60s, 3, t0);
    EXPECT_TRUE(limiter.allow(t0));
    EXPECT_TRUE(limiter.allow(t0 + 10s));
    EXPECT_TRUE(limiter.allow(t0 + 59s));
    // The fourth request in the window starting at t0 is refused.
    EXPECT_FALSE(limiter.allow(t0 + 59s));
    EXPECT_FALSE(limiter.allow(t0 - 5s));  // elapsed taken as zero
    // Windows are fixed rather than sliding: t0+60 opens a fresh count, so t0+60, t0+61 and t0+119
    // are all admitted and the next one at t0+119 is not.
    EXPECT_TRUE(limiter.allow(t0 + 60s));  // a new window starts here
    EXPECT_TRUE(limiter.allow(t0 + 61s));
    EXPECT_TRUE(limiter.allow(t0 + 119s));
    EXPECT_FALSE(limiter.allow(t0 + 119s));
}

TEST(GuardParts, NonceCacheForgetsNoncesAfterSixtySeconds) {
    using enum NonceCache::Outcome;
    // Default capacity; this test never comes near it.
    NonceCache cache;
    const MonotonicTime t0{std::chrono::seconds(1000)};
    EXPECT_EQ(cache.insert_fresh("a", t0), Recorded);
    // A nonce seen again within 60 s is a Replay, and contains() still reports it at 59 s of age.
    EXPECT_EQ(cache.insert_fresh("a", t0 + 59s), Replay);
    EXPECT_TRUE(cache.contains("a", t0 + 59s));
    EXPECT_EQ(cache.insert_fresh("b", t0 + 59s), Recorded);
    // At exactly 60 s of age an entry counts as gone.
    EXPECT_FALSE(cache.contains("a", t0 + 60s));
    EXPECT_EQ(cache.insert_fresh("a", t0 + 60s), Recorded);  // pruned at 60 s of age
    // Two entries remain: "b" at 1 s of age and the new "a".
    EXPECT_EQ(cache.size(), 2u);
    // Inserting at t0+200 prunes both older entries, so only "c" remains.
    EXPECT_EQ(cache.insert_fresh("c", t0 + 200s), Recorded);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(GuardParts, AFullNonceCacheRefusesUntilPruningMakesRoom) {
    using enum NonceCache::Outcome;
    // Room for three nonces.
    NonceCache cache(3);
    const MonotonicTime t0{std::chrono::seconds(1000)};
    EXPECT_EQ(cache.insert_fresh("a", t0), Recorded);
    EXPECT_EQ(cache.insert_fresh("b", t0 + 10s), Recorded);
    EXPECT_EQ(cache.insert_fresh("c", t0 + 20s), Recorded);
    // All three entries are younger than 60 s, so nothing can be pruned and a new nonce is refused
    // as Full.
    EXPECT_EQ(cache.insert_fresh("d", t0 + 59s), Full);
    EXPECT_EQ(cache.insert_fresh("a", t0 + 59s), Replay);  // still a replay, not a free slot
    EXPECT_EQ(cache.size(), 3u);
    // At t0+60 only "a" has aged out, leaving "b" (50 s) and "c" (40 s); the one slot goes to "d",
    // so "e" at the same instant is Full again.
    EXPECT_EQ(cache.insert_fresh("d", t0 + 60s), Recorded);  // "a" aged out
    EXPECT_EQ(cache.insert_fresh("e", t0 + 60s), Full);
}

class GuardTest : public LocalApiTest {
protected:
    // GET /v1/policy/applications carries no body, so only the guard decides.
    long call(std::vector<std::string> headers) { return get("/v1/policy/applications", std::move(headers)).status; }

    // The signature is computed from the same secret, timestamp and nonce unless a test passes its
    // own, for the mismatch cases.
    std::vector<std::string> signed_headers(const std::string& secret, const std::string& ts, const std::string& nonce,
                                            std::optional<std::string> signature = std::nullopt) {
        return {"Origin: " + kOrigin, "X-Nimbrel-Timestamp: " + ts, "X-Nimbrel-Nonce: " + nonce,
                "X-Nimbrel-Signature: " + (signature ? *signature : request_signature(secret, ts, nonce))};
    }
};

TEST_F(GuardTest, OriginMustEqualAnAllowedEntryByteForByte) {
    start(base_config().with_clocks(clocks_.wall(), clocks_.mono()));
    struct Case {
        std::vector<std::string> headers;
        long want;
        const char* what;
    } cases[] = {
        {{"Origin: " + kOrigin}, 200, "exact"},
        {{"Origin: " + kOrigin + "/"}, 403, "trailing slash"},
        {{"Origin: " + ascii_lower("CHROME-") + "EXTENSION://abcdefghijklmnopabcdefghijklmnop"}, 403, "letter case"},
        {{}, 403, "missing"},
        {{"Origin: chrome-extension://abcdefghijklmnopabcdefghijklmno\xC3\xA9"}, 403, "byte above 0x7E"},
        {{"Origin: https://evil.example", "Origin: " + kOrigin}, 403, "first occurrence counts"},
        {{"Origin: " + kOrigin, "Origin: https://evil.example"}, 200, "first occurrence counts (allowed)"},
        {{"origin: " + kOrigin}, 200, "name in lower case"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.headers), c.want) << c.what;
    // Refused origins produce this warning, which names the path.
    EXPECT_TRUE(logged(
        "WARN nimbrel_local_api: local API: rejected /v1/policy/applications from an unrecognized or missing Origin"));
}

TEST_F(GuardTest, EmptyAllowListRefusesEveryone) {
    // The allow-list is cleared after construction. Then even the exact kOrigin is refused, and so
    // is an empty Origin value, which the client sends in its "Name;" form.
    auto cfg = base_config();
    cfg.allowed_origins.clear();
    start(cfg);
    EXPECT_EQ(call({"Origin: " + kOrigin}), 403);
    EXPECT_EQ(call({"Origin: "}), 403);
}

TEST_F(GuardTest, WithoutASecretSignatureHeadersAreIgnored) {
    start();
    // With no shared secret configured, signature headers play no part, even malformed ones.
    EXPECT_EQ(call({"Origin: " + kOrigin, "X-Nimbrel-Signature: nonsense", "X-Nimbrel-Timestamp: x"}), 200);
}

TEST_F(GuardTest, SignedRequestsTable) {
    const std::string secret = "s3cret";
    start(base_config().with_shared_secret(secret));
    // Timestamps are decimal seconds from the injected wall clock, so freshness is judged against
    // the same fixed instant the server sees.
    const std::string now = std::to_string(clocks_.wall_secs());
    const std::string old60 = std::to_string(clocks_.wall_secs() - 60);
    const std::string old61 = std::to_string(clocks_.wall_secs() - 61);
    const std::string ahead60 = std::to_string(clocks_.wall_secs() + 60);
    const std::string ahead61 = std::to_string(clocks_.wall_secs() + 61);
    // The same digest in upper-case hex is refused: hex must match exactly, not
    // case-insensitively.
    std::string upper = request_signature(secret, now, "n-upper");
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The rows run in order and share one nonce record, so the second n1 row and the second
    // empty-nonce row are replays. Freshness includes ±60 s and refuses ±61 s. The "+"-prefixed
    // timestamp passes only when the signature covers the "+" too. A missing nonce header is
    // refused, while a present but empty nonce is admitted once. A valid signature does not save a
    // request from a foreign origin.
    struct Case {
        std::vector<std::string> headers;
        long want;
        const char* what;
    } cases[] = {
        {signed_headers(secret, now, "n1"), 200, "fresh"},
        {signed_headers(secret, now, "n1"), 403, "replay of n1"},
        {signed_headers(secret, "+" + now, "n2"), 200, "plus sign, signed with it"},
        {signed_headers(secret, "+" + now, "n3", request_signature(secret, now, "n3")), 403, "plus sign not signed"},
        {signed_headers(secret, old60, "n4"), 200, "60 s old"},
        {signed_headers(secret, old61, "n5"), 403, "61 s old"},
        {signed_headers(secret, ahead60, "n6"), 200, "60 s ahead"},
        {signed_headers(secret, ahead61, "n7"), 403, "61 s ahead"},
        {signed_headers(secret, now, "n-upper", upper), 403, "upper-case hex"},
        {signed_headers(secret, now, "n8", request_signature(secret, now, "n8").substr(0, 63)), 403, "short signature"},
        {signed_headers("other", now, "n9"), 403, "wrong key"},
        {{"Origin: " + kOrigin, "X-Nimbrel-Timestamp: " + now,
          "X-Nimbrel-Signature: " + request_signature(secret, now, "")},
         403,
         "no nonce header"},
        {signed_headers(secret, now, ""), 200, "empty nonce, first time"},
        {signed_headers(secret, now, ""), 403, "empty nonce, replay"},
        {{"Origin: " + kOrigin, "X-Nimbrel-Nonce: n10", "X-Nimbrel-Signature: " + request_signature(secret, "", "n10")},
         403,
         "no timestamp"},
        {signed_headers(secret, "99999999999999999999", "n11"), 403, "timestamp out of range"},
        {signed_headers(secret, now + ".0", "n12"), 403, "fraction"},
        {{"Origin: " + kOrigin, "X-Nimbrel-Timestamp: " + now, "X-Nimbrel-Nonce: n13"}, 403, "no signature"},
        {{"Origin: https://evil.example", "X-Nimbrel-Timestamp: " + now, "X-Nimbrel-Nonce: n14",
          "X-Nimbrel-Signature: " + request_signature(secret, now, "n14")},
         403,
         "signed but wrong origin"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.headers), c.want) << c.what;
}

TEST_F(GuardTest, ARefusedSignatureDoesNotSpendTheNonce) {
    const std::string secret = "k";
    start(base_config().with_shared_secret(secret));
    const std::string now = std::to_string(clocks_.wall_secs());
    // An all-zero signature of full length is refused, and the same nonce is then accepted, so a
    // refused signature leaves no entry in the nonce record.
    EXPECT_EQ(call(signed_headers(secret, now, "n", std::string(64, '0'))), 403);
    EXPECT_EQ(call(signed_headers(secret, now, "n")), 200);
}

TEST_F(GuardTest, NoncesLongerThan128BytesAreRefused) {
    const std::string secret = "k";
    start(base_config().with_shared_secret(secret));
    const std::string ts = std::to_string(clocks_.wall_secs());
    // 128 bytes is the largest nonce admitted; only that one is recorded, which gives the cache
    // size of 1 below.
    EXPECT_EQ(call(signed_headers(secret, ts, std::string(128, 'n'))), 200);
    EXPECT_EQ(call(signed_headers(secret, ts, std::string(129, 'n'))), 403);
    EXPECT_EQ(call(signed_headers(secret, ts, std::string(60'000, 'm'))), 403);
    EXPECT_EQ(server_->state().nonce_cache->size(), 1u);
}

TEST_F(GuardTest, RateLimitedSignedRequestsTakeNoPlaceInTheReplayRecord) {
    const std::string secret = "k";
    start(base_config().with_shared_secret(secret));
    const std::string ts = std::to_string(clocks_.wall_secs());
    // These admissions use up the whole rate window.
    for (int i = 0; i < static_cast<int>(kRateMaxRequests); ++i)
        ASSERT_EQ(call(signed_headers(secret, ts, std::string("n").append(std::to_string(i)))), 200) << i;
    // Each of these is properly signed with a fresh nonce, yet answered 429, and the cache size
    // below shows none of them was recorded.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(call(signed_headers(secret, ts, std::string("late").append(std::to_string(i)))), 429) << i;
    EXPECT_EQ(server_->state().nonce_cache->size(), kRateMaxRequests);
}

TEST_F(GuardTest, ReplayedNonceIsAcceptedAgainOnlyAfterSixtySeconds) {
    const std::string secret = "k";
    start(base_config().with_shared_secret(secret));
    const std::string ts = std::to_string(clocks_.wall_secs());
    EXPECT_EQ(call(signed_headers(secret, ts, "once")), 200);
    // Only monotonic time moves, so ts stays fresh while the recorded nonce ages: at 59 s it is
    // still a replay, and at 60 s it is gone.
    clocks_.advance(59s, false);
    EXPECT_EQ(call(signed_headers(secret, ts, "once")), 403);
    clocks_.advance(1s, false);
    EXPECT_EQ(call(signed_headers(secret, ts, "once")), 200);
}

TEST_F(GuardTest, EmptySharedSecretStillRequiresSignatures) {
    // An empty secret is different from no secret: unsigned requests are refused, and signing with
    // "" is accepted.
    start(base_config().with_shared_secret(""));
    const std::string ts = std::to_string(clocks_.wall_secs());
    EXPECT_EQ(call({"Origin: " + kOrigin}), 403);
    EXPECT_EQ(call(signed_headers("", ts, "x")), 200);
}

TEST_F(GuardTest, RateLimitIsSharedByTheGuardedRoutesAndRefusalsCostNothing) {
    start();
    // These ten refusals take no admissions; the count that follows still reaches the full 300.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(call({"Origin: https://evil.example"}), 403);
    // 300 admissions spread over three guarded routes.
    for (int i = 0; i < 100; ++i) {
        // Each pass spends three admissions; the heartbeat path answers 404 after the guard, but
        // its admission still counts.
        ASSERT_EQ(call({"Origin: " + kOrigin}), 200) << i;
        ASSERT_EQ(post("/v1/inspect", R"({"text":"hello"})", from_origin()).status, 200) << i;
        ASSERT_EQ(post("/v1/extension-heartbeat", "", {"Origin: " + kOrigin}).status, 404) << i;
    }
    // The 301st admission on either route is refused, and both routes log their own warning.
    EXPECT_EQ(call({"Origin: " + kOrigin}), 429);
    EXPECT_EQ(post("/v1/inspect", R"({"text":"hello"})", from_origin()).status, 429);
    EXPECT_TRUE(logged("WARN nimbrel_local_api: local API: rate limit exceeded on /v1/policy/applications"));
    EXPECT_TRUE(logged("WARN nimbrel_local_api: local API: rate limit exceeded on /v1/inspect"));
    // Unguarded routes are not limited.
    EXPECT_EQ(post("/ui/inspect", R"({"text":"hello"})").status, 200);
    // Unguarded routes answer normally while the guarded ones are limited.
    EXPECT_EQ(get("/v1/status").status, 200);
    // After 60 s a new window begins with a fresh count.
    clocks_.advance(60s);
    EXPECT_EQ(call({"Origin: " + kOrigin}), 200);
}

TEST_F(GuardTest, RefusalsHaveEmptyBodiesAndNoContentType) {
    start();
    // "x" is not on the allow-list.
    Reply r = get("/v1/policy/applications", {"Origin: x"});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-type"), "");
}

}  // namespace
}  // namespace nimbrel::local_api::test
