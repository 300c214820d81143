#pragma once
// The one sealing format for secrets at rest (the audit findings, the CA key
// file): base64 of nonce(12) ‖ AES-256-GCM ciphertext ‖ tag(16), no
// associated data, key = SHA-256 of the secret's bytes as given.
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/digest.hpp"

namespace nimbrel::crypto {

inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// SHA-256 of the secret's bytes, the AES-256 key of the sealed form.
Sha256Digest sealing_key(std::string_view secret);

// A fresh random nonce for every call. Errors: "bad key: {}",
// "encryption failed: {}" (also when no random nonce could be drawn, so nothing
// is ever sealed under a reused nonce).
Result<std::string> seal(ByteView plaintext, std::string_view secret);

// Errors: the base64 decoder's message; "encrypted blob is shorter than one
// nonce — corrupted?"; "bad key: {}"; and on failed authentication
// "decryption failed — wrong secret, or {what} was tampered with", where
// `what` names the thing that was sealed ("the row", "the file").
Result<Bytes> unseal(std::string_view sealed, std::string_view secret, std::string_view what);

}  // namespace nimbrel::crypto
