// Findings at rest: sealed with the audit secret; stored actions.
#include <fmt/format.h>

#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/storage/audit_store.hpp"

namespace nimbrel::storage {

crypto::Sha256Digest findings_key(std::string_view secret) { return crypto::sealing_key(secret); }

Result<std::string> encrypt_findings(std::string_view plaintext, std::string_view secret) {
    return crypto::seal(plaintext, secret);
}

Result<std::string> decrypt_findings(std::string_view stored, std::string_view secret) {
    // Opens a value stored by encrypt_findings with the same secret. A failure from unseal is
    // passed on as it is.
    auto bytes = crypto::unseal(stored, secret, "the row");
    if (!bytes) return fail(std::move(bytes.error()));
    return crypto::to_string(*bytes);
}

// Finds the text in kActionNames and returns the entry at the same index of kAllActions, so both
// lists must keep the same order. Matching is exact and case-sensitive.
Result<common::Action> parse_stored_action(std::string_view text) {
    for (std::size_t i = 0; i < common::kActionNames.size(); ++i)
        if (common::kActionNames[i] == text) return common::kAllActions[i];
    return fail(fmt::format("unknown action in database: {}", text));
}

}  // namespace nimbrel::storage
