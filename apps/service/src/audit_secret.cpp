/*
 * Settles the audit encryption secret in a fixed order: a non-empty environment value, then the
 * trimmed text of the secret file, then a freshly generated secret written to that file. Each
 * failure on the file or generation paths is logged and yields no secret rather than an error, so
 * start-up goes on with audit persistence off.
 */
#include "nimbrel/service/audit_secret.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "nimbrel/base/files.hpp"
#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::service {

namespace {

constexpr const char* kTarget = "nimbrel_service";
// Shared ending of every warning that yields no secret.
constexpr const char* kNotPersisted = "audit events will be logged but not persisted";
// A secret file holds 64 characters; anything far larger is not a secret file.
constexpr std::size_t kMaxSecretFileBytes = 1 << 20;

// Reads at most 1 MiB; a failure with a system error code reports the system's text, and one
// without a code is reported as the size bound.
Result<std::string> read_secret_file(const std::string& path) {
    auto text = read_file_bounded(path, kMaxSecretFileBytes);
    if (!text) {
        if (text.error().os_error) return fail(os_error_text(text.error().os_error));
        return fail("file is larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    }
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

// Only the service's account may read it; an existing file (or a link in
// its place) is never written through or replaced.
Status create_secret_file(const std::string& path, std::string_view content) {
    return create_file_exclusive(path, content, 0600);
}

}  // namespace

std::string audit_secret_path(const EnvSnapshot& env) {
    if (auto p = env.get("NIMBREL_AUDIT_SECRET_PATH")) return *p;
    return data_path("audit_encryption_secret.key");
}

std::optional<std::string> resolve_audit_secret(const EnvSnapshot& env) {
    // The environment value is returned as given, untrimmed; only the file's text is trimmed.
    if (auto secret = env.get("NIMBREL_AUDIT_ENCRYPTION_SECRET")) {
        if (!secret->empty()) return secret;
        logging::warn(kTarget,
                      "NIMBREL_AUDIT_ENCRYPTION_SECRET is set but empty — an empty secret gives a key anyone can "
                      "derive, so it is not used; {}",
                      kNotPersisted);
        return std::nullopt;
    }

    const std::string path = audit_secret_path(env);
    struct stat st {};
    // Any stat failure, not only a missing file, leads to provisioning; if the file does exist,
    // the exclusive create below fails and no secret results.
    if (::stat(path.c_str(), &st) == 0) {
        auto text = read_secret_file(path);
        if (!text) {
            logging::warn(kTarget, "failed to read audit encryption secret at {}: {} — {}", path,
                          text.error().message(), kNotPersisted);
            return std::nullopt;
        }
        // A trailing newline or other surrounding white space is dropped, so a file of white space
        // alone counts as empty.
        auto trimmed = trim_unicode(*text);
        if (trimmed.empty()) {
            logging::warn(kTarget, "audit encryption secret file at {} is empty — {}", path, kNotPersisted);
            return std::nullopt;
        }
        return std::string(trimmed);
    }

    // 32 random bytes, hex-encoded to 64 characters.
    auto random = crypto::random_bytes(32);
    if (!random) {
        logging::warn(kTarget, "failed to generate an audit encryption secret: {} — {}", random.error().message(),
                      kNotPersisted);
        return std::nullopt;
    }
    std::string secret = crypto::hex_encode(*random);

    // A bare file name has an empty parent, so no directory is made and the file lands in the
    // current directory.
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            logging::warn(kTarget, "failed to create {} for the audit encryption secret: {} — {}", parent.string(),
                          os_error_text(ec.value()), kNotPersisted);
            return std::nullopt;
        }
    }
    // On a failed write the generated secret is dropped, since it would exist nowhere a later
    // start could read it from.
    if (auto written = create_secret_file(path, secret); !written) {
        logging::warn(kTarget, "failed to persist an auto-provisioned audit encryption secret to {}: {} — {}", path,
                      written.error().message(), kNotPersisted);
        return std::nullopt;
    }
    logging::info(
        kTarget, "auto-provisioned a new audit encryption secret at {} (no NIMBREL_AUDIT_ENCRYPTION_SECRET configured)",
        path);
    return secret;
}

}  // namespace nimbrel::service
