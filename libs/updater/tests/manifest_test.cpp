/*
 * Tests the pieces the update path relies on: RFC 3339 parsing and exact formatting, the canonical
 * JSON that is signed, parsing of a signed manifest document, Ed25519 signature checks, public-key
 * validation and the SHA-256 helper. Signatures are made with SigningKey over
 * canonical_manifest_json. verify_signed_manifest must accept a manifest only when its parsed
 * fields rebuild exactly those bytes, however the received JSON was laid out.
 */
#include "nimbrel/updater/manifest.hpp"

#include <gtest/gtest.h>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/updater/rfc3339.hpp"
#include "test_keys.hpp"

namespace nimbrel::updater {
namespace {

using namespace std::chrono;

TEST(Rfc3339, ParsesOffsetsAndFormatsTheShortestExactFraction) {
    struct Case {
        const char* in;
        const char* utc_z;
    };
    // Each input is converted to UTC and formatted with the shortest exact fraction among none, 3,
    // 6 or 9 digits. For example, 12:00:00.500+01:00 becomes 11:00:00.500Z, ".5" becomes ".500",
    // ".000" is dropped, and 6 or 9 digits stay as given. The -00:30 case adds half an hour,
    // carrying 23:59:59 past midnight into the next day and, from a leap day, into the next month.
    // A null expectation means the input must be refused.
    const Case cases[] = {
        {"2025-03-01T12:00:00.500+01:00", "2025-03-01T11:00:00.500Z"},
        {"2025-03-01T11:00:00.5Z", "2025-03-01T11:00:00.500Z"},
        {"2025-03-01T11:00:00Z", "2025-03-01T11:00:00Z"},
        {"2025-03-01T11:00:00.000Z", "2025-03-01T11:00:00Z"},
        {"2025-03-01T11:00:00.123456Z", "2025-03-01T11:00:00.123456Z"},
        {"2025-03-01T11:00:00.123456789Z", "2025-03-01T11:00:00.123456789Z"},
        {"2025-03-01t01:30:00-02:30z", nullptr},
        {"2024-02-29T23:59:59-00:30", "2024-03-01T00:29:59Z"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.in);
        if (!c.utc_z) {
            EXPECT_FALSE(t) << c.in;
            continue;
        }
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(format_rfc3339_exact(*t, "Z"), c.utc_z) << c.in;
    }
    // Refused: empty text, a date alone, a day past the month's end, hour 24, no offset, a dot
    // with no digits, a one-digit offset hour, and trailing text.
    for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T11:00:00",
                            "2025-03-01T11:00:00.Z", "2025-03-01T11:00:00+1:00", "2025-03-01T11:00:00Zjunk"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // The suffix argument replaces "Z", and the fraction still gets its three digits.
    EXPECT_EQ(format_rfc3339_exact(*parse_rfc3339("2026-01-02T10:20:30.5Z"), "+00:00"),
              "2026-01-02T10:20:30.500+00:00");
}

// issued_at is given with a +01:00 offset, so the canonical form has to convert it to UTC.
IntegrityManifest sample() {
    IntegrityManifest m;
    m.version = "0.2.0";
    m.binary_sha256 = std::string(64, 'a');
    m.issued_at = *parse_rfc3339("2025-03-01T12:00:00.500+01:00");
    return m;
}

// Keys always come in this order, unset optional fields are written as null, and issued_at is in
// UTC with an exact fraction.
TEST(CanonicalForm, FixedKeyOrderNullsAndEscapes) {
    IntegrityManifest m = sample();
    EXPECT_EQ(*canonical_manifest_json(m), "{\"version\":\"0.2.0\",\"binary_sha256\":\"" + std::string(64, 'a') +
                                               "\",\"policy_sha256\":null,\"expected_signer_thumbprint\":null,"
                                               "\"issued_at\":\"2025-03-01T11:00:00.500Z\"}");
    m.version = "1\"2\\/\n\x01\xc3\xa9";
    m.policy_sha256 = "p";
    const std::string c = *canonical_manifest_json(m);
    EXPECT_NE(c.find("\"version\":\"1\\\"2\\\\/\\n\\u0001\xc3\xa9\""), std::string::npos) << c;
    EXPECT_NE(c.find("\"policy_sha256\":\"p\""), std::string::npos);
}

class SignedManifestTest : public ::testing::Test {
protected:
    updater_test::SigningKey signer;
    // signer is declared first, so it already exists when this initializer builds key from its
    // public bytes.
    VerifyingKey key = *verifying_key_from_bytes(signer.public_key());

    // Base64 of the signature over the canonical bytes, the same form a served manifest carries.
    std::string signature_for(const IntegrityManifest& m) {
        return crypto::base64_encode(signer.sign(*canonical_manifest_json(m)));
    }
};

TEST_F(SignedManifestTest, VerifiesWhateverTheKeyOrderSpacingAndUnknownKeys) {
    const std::string sig = signature_for(sample());
    // The signature comes first, unknown keys appear at both levels, the manifest keys are
    // shuffled, and the time has a +01:00 offset with a one-digit fraction. It still verifies
    // because the check uses the canonical form rebuilt from the parsed fields, not the received
    // text.
    const std::string doc =
        "{ \"signature\" : \"" + sig +
        "\", \"extra\": [1,{\"x\":2}], \"manifest\": {\"issued_at\": \"2025-03-01T12:00:00.5+01:00\","
        " \"policy_sha256\": null, \"binary_sha256\": \"" +
        std::string(64, 'a') + "\", \"version\": \"0.2.0\", \"other\": true} }\n";
    auto parsed = parse_signed_manifest(doc);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(verify_signed_manifest(key, *parsed));
}

TEST_F(SignedManifestTest, TamperedFieldsAndForeignKeysAreInvalid) {
    SignedManifest sm{sample(), signature_for(sample())};
    ASSERT_TRUE(verify_signed_manifest(key, sm));
    const auto invalid = ManifestError::invalid_signature();
    auto t = sm;
    t.manifest.version = "0.2.1";
    EXPECT_EQ(verify_signed_manifest(key, t).error(), invalid);
    t = sm;
    t.manifest.binary_sha256[0] = 'b';
    EXPECT_EQ(verify_signed_manifest(key, t).error(), invalid);
    t = sm;
    // An absent policy_sha256 and an empty one differ: null versus "" in the canonical form.
    t.manifest.policy_sha256 = "";
    EXPECT_EQ(verify_signed_manifest(key, t).error(), invalid);
    t = sm;
    // One nanosecond changes the fraction digits, which is why formatting must be exact.
    t.manifest.issued_at += nanoseconds(1);
    EXPECT_EQ(verify_signed_manifest(key, t).error(), invalid);
    updater_test::SigningKey other;
    // A key from another pair gives the same invalid-signature error, not a malformed-manifest
    // one.
    EXPECT_EQ(verify_signed_manifest(*verifying_key_from_bytes(other.public_key()), sm).error(), invalid);
    EXPECT_EQ(invalid.text(),
              "integrity manifest signature is invalid — it was tampered with or signed by a different key");
}

TEST_F(SignedManifestTest, SignatureEncodingAndLengthAreMalformed) {
    SignedManifest sm{sample(), ""};
    auto raw = signer.sign(*canonical_manifest_json(sm.manifest));
    // Signatures of 63 and of 65 bytes are both reported as length errors.
    auto short_sig = raw;
    short_sig.pop_back();
    sm.signature = crypto::base64_encode(short_sig);
    EXPECT_EQ(verify_signed_manifest(key, sm).error().text(), "malformed manifest: signature is not 64 bytes");
    auto long_sig = raw;
    long_sig.push_back(0);
    sm.signature = crypto::base64_encode(long_sig);
    EXPECT_EQ(verify_signed_manifest(key, sm).error().text(), "malformed manifest: signature is not 64 bytes");
    sm.signature = crypto::base64_encode(raw);
    // 64 bytes are 21 groups of three plus one byte, so the base64 text ends in "==".
    ASSERT_EQ(sm.signature.substr(sm.signature.size() - 2), "==");
    // Without the padding, decoding fails and is reported as Malformed with a bad-encoding
    // message, so the decoder requires padding.
    sm.signature.resize(sm.signature.size() - 2);
    const auto e = verify_signed_manifest(key, sm).error();
    EXPECT_EQ(e.kind(), ManifestError::Kind::Malformed);
    EXPECT_TRUE(e.message().starts_with("bad signature encoding: ")) << e.text();
}

TEST(ManifestDocument, ReadingRules) {
    const std::string m = "{\"version\":\"1\",\"binary_sha256\":\"x\",\"issued_at\":\"2025-03-01T11:00:00Z\"}";
    // An empty signature still parses; the signature is checked only by verify_signed_manifest.
    EXPECT_TRUE(parse_signed_manifest("{\"manifest\":" + m + ",\"signature\":\"\"}"));
    // Refused, in order: no signature, a repeated signature key, no binary_sha256, a repeated
    // version key, text after the document, an issued_at that is no timestamp, and a document that
    // is not JSON.
    const std::string bad[] = {
        "{\"manifest\":" + m + "}",
        "{\"manifest\":" + m + ",\"signature\":\"\",\"signature\":\"\"}",
        "{\"manifest\":{\"version\":\"1\",\"issued_at\":\"2025-03-01T11:00:00Z\"},\"signature\":\"\"}",
        ("{\"manifest\":{\"version\":\"1\",\"version\":\"2\",\"binary_sha256\":\"x\",\"issued_at\":\"2025-03-01T11:00:"
         "00Z\"},"
         "\"signature\":\"\"}"),
        "{\"manifest\":" + m + ",\"signature\":\"\"} x",
        "{\"manifest\":{\"version\":\"1\",\"binary_sha256\":\"x\",\"issued_at\":\"yesterday\"},\"signature\":\"\"}",
        "<html>404</html>",
    };
    for (const auto& doc : bad) EXPECT_FALSE(parse_signed_manifest(doc)) << doc;
}

TEST(VerifyingKeyTest, RejectsWrongLengths) {
    // A wrong length is Malformed, with the bad-public-key prefix.
    EXPECT_EQ(verifying_key_from_bytes(crypto::Bytes(31)).error().kind(), ManifestError::Kind::Malformed);
    EXPECT_TRUE(
        verifying_key_from_bytes(crypto::Bytes(31)).error().text().starts_with("malformed manifest: bad public key: "));
    // y >= p, and a y with no matching x, are no points of the curve.
    crypto::Bytes big(32, 0xff);
    big[31] = 0x7f;
    EXPECT_FALSE(verifying_key_from_bytes(big));
    crypto::Bytes two(32, 0);
    two[0] = 2;
    EXPECT_FALSE(verifying_key_from_bytes(two));
    // x = 0 with the sign bit set has no encoding.
    crypto::Bytes neutral(32, 0);
    neutral[0] = 1;
    neutral[31] = 0x80;
    EXPECT_EQ(verifying_key_from_bytes(neutral).error().message(),
              "bad public key: not a valid Ed25519 public key encoding");
    // Twenty freshly generated keys are all accepted, so the point checks do not refuse real keys.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(verifying_key_from_bytes(updater_test::SigningKey().public_key()));
    // The base point generates the prime-order group.
    EXPECT_TRUE(verifying_key_from_bytes(
        *crypto::hex_decode("5866666666666666666666666666666666666666666666666666666666666666")));
}

// With a key of small order anyone can make a signature that verifies, so
// every such point is refused, each for that reason.
TEST(VerifyingKeyTest, RefusesEverySmallOrderPoint) {
    const char* small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // neutral point
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    };
    // Each point is refused with the small-order message specifically, not a general encoding
    // error.
    for (const char* hex : small_order) {
        auto key = verifying_key_from_bytes(*crypto::hex_decode(hex));
        ASSERT_FALSE(key) << hex;
        EXPECT_EQ(key.error().text(),
                  "malformed manifest: bad public key: a small-order point, which verifies forged signatures")
            << hex;
    }
}

TEST(Sha256Hex, LowerCaseDigest) {
    // The digest is 64 lower-case hex digits.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nimbrel::updater
