#pragma once
// The signed update manifest: the release description (`IntegrityManifest`)
// and an Ed25519 signature over its canonical JSON form. Nothing in a
// manifest is trusted before verify_signed_manifest has accepted it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::updater {

struct IntegrityManifest {
    std::string version;
    std::string binary_sha256;
    std::optional<std::string> policy_sha256;
    std::optional<std::string> expected_signer_thumbprint;
    SystemTime issued_at{};
};

struct SignedManifest {
    IntegrityManifest manifest;
    std::string signature;  // standard base64 of the 64-byte signature
};

class ManifestError {
public:
    enum class Kind { InvalidSignature, Malformed };

    static ManifestError invalid_signature() { return ManifestError(Kind::InvalidSignature, {}); }
    static ManifestError malformed(std::string message) { return ManifestError(Kind::Malformed, std::move(message)); }

    Kind kind() const { return kind_; }
    // The Malformed variant's message ("signature is not 64 bytes", ...).
    const std::string& message() const { return message_; }
    // The text log lines show.
    std::string text() const;
    bool operator==(const ManifestError&) const = default;

private:
    ManifestError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

// A 32-byte Ed25519 public key that OpenSSL accepted.
class VerifyingKey {
public:
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

private:
    friend std::expected<VerifyingKey, ManifestError> verifying_key_from_bytes(crypto::ByteView bytes);
    std::array<std::uint8_t, 32> bytes_{};
};

std::expected<VerifyingKey, ManifestError> verifying_key_from_bytes(crypto::ByteView bytes);

// Reads the document (unknown keys ignored, repeated or missing required
// keys refused, only white space after it); the error names the failure.
Result<SignedManifest> parse_signed_manifest(std::string_view bytes);

// {"version":..,"binary_sha256":..,"policy_sha256":..|null,
//  "expected_signer_thumbprint":..|null,"issued_at":"<UTC, shortest fraction>Z"}
std::expected<std::string, ManifestError> canonical_manifest_json(const IntegrityManifest& manifest);

std::expected<void, ManifestError> verify_signed_manifest(const VerifyingKey& key,
                                                          const SignedManifest& signed_manifest);

// 64 lower-case hex digits.
std::string sha256_hex(crypto::ByteView bytes);

}  // namespace nimbrel::updater
