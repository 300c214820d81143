#pragma once
// The audit encryption secret: from the environment, else from the secret
// file, which is provisioned with a new random secret when missing.
#include <optional>
#include <string>

#include "nimbrel/base/env.hpp"

namespace nimbrel::service {

// NIMBREL_AUDIT_SECRET_PATH, else audit_encryption_secret.key in the data directory.
std::string audit_secret_path(const EnvSnapshot& env);

// The secret, or none (audit events are then logged but not persisted).
// Logs every outcome except a usable environment value; never logs the
// secret. A set but empty NIMBREL_AUDIT_ENCRYPTION_SECRET counts as no
// secret: a key derived from the empty text is a key anyone can derive.
// A new secret file is created exclusively with mode 0600 and an existing
// file is never replaced.
std::optional<std::string> resolve_audit_secret(const EnvSnapshot& env);

}  // namespace nimbrel::service
