/*
 * Reads a signed integrity manifest from JSON, rebuilds the exact byte string that was signed, and
 * checks an Ed25519 signature over it with OpenSSL. parse_signed_manifest turns the document into
 * a SignedManifest with a parsed issued_at. verify_signed_manifest then serializes the manifest
 * again through canonical_manifest_json, so the signature covers that fixed serialization rather
 * than the received bytes. verifying_key_from_bytes admits a public key only after a separate
 * curve-point check that also refuses small-order points.
 */
#include "nimbrel/updater/manifest.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/json/record.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/updater/rfc3339.hpp"

namespace nimbrel::updater {

namespace {

// The document as it is read; issued_at becomes an instant afterwards.
struct RawManifest {
    std::string version;
    std::string binary_sha256;
    // The optional members are declared with field() in the traits below; the others are declared
    // required.
    std::optional<std::string> policy_sha256;
    std::optional<std::string> expected_signer_thumbprint;
    std::string issued_at;
};

struct RawSignedManifest {
    RawManifest manifest;
    std::string signature;
};

// Deleters so OpenSSL objects are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns an empty pointer when OpenSSL rejects the bytes; callers treat that as a bad key or a
// failed verification.
Pkey make_pkey(const std::array<std::uint8_t, 32>& raw) {
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

enum class PointCheck { Valid, NotAPoint, SmallOrder };

// OpenSSL takes any 32 bytes as a raw Ed25519 key, so the encoding is
// checked here (RFC 8032, 5.1.3): y below p, and (y^2 - 1) / (d y^2 + 1) a
// square, with x = 0 only under a clear sign bit. A point of small order
// (one whose eightfold multiple is the neutral point, the neutral point
// itself included) is refused too: with such a key, a "signature" that
// verifies can be made for any message without any secret.
PointCheck check_point_encoding(const std::array<std::uint8_t, 32>& raw) {
    struct BnCtxFree {
        void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    };
    struct BnFree {
        void operator()(BIGNUM* b) const { BN_free(b); }
    };
    using Bn = std::unique_ptr<BIGNUM, BnFree>;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx_owner(BN_CTX_new());
    BN_CTX* ctx = ctx_owner.get();
    const auto make = [] { return Bn(BN_new()); };
    Bn p = make(), y = make(), d = make(), t = make(), u = make(), v = make(), e = make(), one = make(), x = make(),
       i = make();
    // An allocation failure is reported as NotAPoint, so the key is refused rather than passed
    // unchecked.
    if (!ctx || !p || !y || !d || !t || !u || !v || !e || !one || !x || !i) return PointCheck::NotAPoint;
    std::array<std::uint8_t, 32> le = raw;
    // The top bit of the last byte is the sign of x; the remaining 255 bits, little-endian, are y.
    const bool sign = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_lebin2bn(le.data(), 32, y.get());
    // Rejects a y at or above p = 2^255 - 19, so each point has only one accepted encoding.
    if (BN_cmp(y.get(), p.get()) >= 0) return PointCheck::NotAPoint;
    BN_one(one.get());
    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx)) return PointCheck::NotAPoint;
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx);
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx);
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx);             // y^2
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx);  // y^2 - 1
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx);
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx);  // d y^2 + 1
    if (BN_is_zero(u.get())) {
        // x = 0: y = 1 (the neutral point) or y = -1 (order 2); both small.
        return sign ? PointCheck::NotAPoint : PointCheck::SmallOrder;
    }
    if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx)) return PointCheck::NotAPoint;
    Bn xx = make();
    if (!xx) return PointCheck::NotAPoint;
    BN_mod_mul(xx.get(), u.get(), v.get(), p.get(), ctx);  // x^2
    // Euler's criterion: x^2 is a square when it raised to (p-1)/2 is 1.
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    // xx is nonzero here, since u was nonzero and v invertible, so the power is 1 for a square and
    // p - 1 otherwise.
    BN_mod_exp(t.get(), xx.get(), e.get(), p.get(), ctx);
    if (!BN_is_one(t.get())) return PointCheck::NotAPoint;

    // The root (p = 5 mod 8): x = xx^((p+3)/8), times sqrt(-1) = 2^((p-1)/4) when that squares to -xx.
    BN_copy(e.get(), p.get());
    BN_add_word(e.get(), 3);
    BN_rshift(e.get(), e.get(), 3);
    // p + 3 is divisible by 8, so (p+3)/8 is exact; for a square xx the result squares to either
    // xx or -xx.
    BN_mod_exp(x.get(), xx.get(), e.get(), p.get(), ctx);
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx);
    if (BN_cmp(t.get(), xx.get()) != 0) {
        BN_copy(e.get(), p.get());
        BN_sub_word(e.get(), 1);
        BN_rshift(e.get(), e.get(), 2);
        BN_set_word(i.get(), 2);
        BN_mod_exp(i.get(), i.get(), e.get(), p.get(), ctx);
        BN_mod_mul(x.get(), x.get(), i.get(), p.get(), ctx);
    }
    // Of the two roots x and p - x, this keeps the one whose low bit equals the sign bit; x is
    // nonzero here, so exactly one of them is odd.
    if (BN_is_odd(x.get()) != sign) BN_mod_sub(x.get(), p.get(), x.get(), p.get(), ctx);

    // Three doublings (a = -1 twisted Edwards, affine; the denominators never
    // vanish on the curve): x' = 2xy / (1 + d x^2 y^2), y' = (y^2 + x^2) / (1 - d x^2 y^2).
    Bn num = make(), den = make(), x2 = make(), y2 = make(), k = make();
    if (!num || !den || !x2 || !y2 || !k) return PointCheck::NotAPoint;
    // Three doublings multiply the point by 8. y is overwritten, which does no harm because only
    // the final point is inspected.
    for (int round = 0; round < 3; ++round) {
        BN_mod_sqr(x2.get(), x.get(), p.get(), ctx);
        BN_mod_sqr(y2.get(), y.get(), p.get(), ctx);
        BN_mod_mul(k.get(), x2.get(), y2.get(), p.get(), ctx);
        BN_mod_mul(k.get(), k.get(), d.get(), p.get(), ctx);  // d x^2 y^2
        BN_mod_mul(num.get(), x.get(), y.get(), p.get(), ctx);
        BN_mod_add(num.get(), num.get(), num.get(), p.get(), ctx);
        BN_mod_add(den.get(), one.get(), k.get(), p.get(), ctx);
        if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx)) return PointCheck::NotAPoint;
        BN_mod_mul(x.get(), num.get(), den.get(), p.get(), ctx);
        BN_mod_add(num.get(), y2.get(), x2.get(), p.get(), ctx);
        BN_mod_sub(den.get(), one.get(), k.get(), p.get(), ctx);
        if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx)) return PointCheck::NotAPoint;
        BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx);
    }
    // 8P equal to the neutral point (0, 1) marks P as small order.
    return BN_is_zero(x.get()) && BN_is_one(y.get()) ? PointCheck::SmallOrder : PointCheck::Valid;
}

}  // namespace

}  // namespace nimbrel::updater

namespace nimbrel::json {
// policy_sha256 and expected_signer_thumbprint map to optionals through field(); the other three
// keys are declared required.
template <>
struct RecordTraits<nimbrel::updater::RawManifest> {
    using T = nimbrel::updater::RawManifest;
    static constexpr std::string_view name = "IntegrityManifest";
    static constexpr auto fields = std::make_tuple(
        required("version", &T::version), required("binary_sha256", &T::binary_sha256),
        field("policy_sha256", &T::policy_sha256), field("expected_signer_thumbprint", &T::expected_signer_thumbprint),
        required("issued_at", &T::issued_at));
};
template <>
struct RecordTraits<nimbrel::updater::RawSignedManifest> {
    using T = nimbrel::updater::RawSignedManifest;
    static constexpr std::string_view name = "SignedManifest";
    static constexpr auto fields =
        std::make_tuple(required("manifest", &T::manifest), required("signature", &T::signature));
};
}  // namespace nimbrel::json

namespace nimbrel::updater {

// Only InvalidSignature has fixed text; any other kind is reported as malformed with its stored
// message.
std::string ManifestError::text() const {
    if (kind_ == Kind::InvalidSignature)
        return "integrity manifest signature is invalid — it was tampered with or signed by a different key";
    return "malformed manifest: " + message_;
}

// The checks run in order: length, then the curve-point check, then OpenSSL's own import. This
// lets a small-order key get its own message before the general one.
std::expected<VerifyingKey, ManifestError> verifying_key_from_bytes(crypto::ByteView bytes) {
    if (bytes.size() != 32) return std::unexpected(ManifestError::malformed("bad public key: length is not 32 bytes"));
    VerifyingKey key;
    std::copy(bytes.data(), bytes.data() + 32, key.bytes_.begin());
    const PointCheck check = check_point_encoding(key.bytes_);
    if (check == PointCheck::SmallOrder)
        return std::unexpected(
            ManifestError::malformed("bad public key: a small-order point, which verifies forged signatures"));
    if (check != PointCheck::Valid || !make_pkey(key.bytes_))
        return std::unexpected(ManifestError::malformed("bad public key: not a valid Ed25519 public key encoding"));
    return key;
}

// Parses the JSON first, then issued_at; either failure returns an error and no partial manifest.
// The raw strings are moved into the result.
Result<SignedManifest> parse_signed_manifest(std::string_view bytes) {
    auto raw = json::read_document<RawSignedManifest>(bytes);
    if (!raw) return fail(raw.error().text());
    auto issued = parse_rfc3339(raw->manifest.issued_at);
    if (!issued) return fail("manifest.issued_at: not an RFC 3339 date-time");
    SignedManifest out;
    out.manifest.version = std::move(raw->manifest.version);
    out.manifest.binary_sha256 = std::move(raw->manifest.binary_sha256);
    out.manifest.policy_sha256 = std::move(raw->manifest.policy_sha256);
    out.manifest.expected_signer_thumbprint = std::move(raw->manifest.expected_signer_thumbprint);
    out.manifest.issued_at = *issued;
    out.signature = std::move(raw->signature);
    return out;
}

// Writes the keys in a fixed order with no whitespace. An absent optional becomes null, and
// issued_at is re-formatted with the shortest exact fraction and a "Z" suffix, e.g.
// {"version":"0.2.0",...,"policy_sha256":null,...}. A signer has to produce these same bytes,
// while a received manifest with other key order or spacing still verifies.
std::expected<std::string, ManifestError> canonical_manifest_json(const IntegrityManifest& m) {
    std::string out;
    json::Writer w(out);
    const auto opt = [&](const std::optional<std::string>& v) {
        if (v)
            w.string(*v);
        else
            w.null();
    };
    w.raw('{');
    w.key("version");
    w.string(m.version);
    w.raw(',');
    w.key("binary_sha256");
    w.string(m.binary_sha256);
    w.raw(',');
    w.key("policy_sha256");
    opt(m.policy_sha256);
    w.raw(',');
    w.key("expected_signer_thumbprint");
    opt(m.expected_signer_thumbprint);
    w.raw(',');
    w.key("issued_at");
    w.string(format_rfc3339_exact(m.issued_at, "Z"));
    w.raw('}');
    return out;
}

std::expected<void, ManifestError> verify_signed_manifest(const VerifyingKey& key, const SignedManifest& sm) {
    auto canonical = canonical_manifest_json(sm.manifest);
    if (!canonical) return std::unexpected(canonical.error());
    // The signature is base64 text of the 64 raw Ed25519 signature bytes. A bad encoding or a
    // wrong length is reported as malformed, not as an invalid signature.
    auto sig = crypto::base64_decode(sm.signature);
    if (!sig) return std::unexpected(ManifestError::malformed("bad signature encoding: " + sig.error().message()));
    if (sig->size() != 64) return std::unexpected(ManifestError::malformed("signature is not 64 bytes"));
    Pkey pkey = make_pkey(key.bytes());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest arguments and the one-shot
    // EVP_DigestVerify. Setup failures here are reported as an invalid signature.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::unexpected(ManifestError::invalid_signature());
    const int ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                    reinterpret_cast<const unsigned char*>(canonical->data()), canonical->size());
    // Any result other than 1, an error included, counts as an invalid signature.
    if (ok != 1) return std::unexpected(ManifestError::invalid_signature());
    return {};
}

// Hex of the SHA-256 digest, the form compared against binary_sha256.
std::string sha256_hex(crypto::ByteView bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

}  // namespace nimbrel::updater
