#pragma once
// PostgreSQL URL handling that keeps passwords out of logs and errors.
//
// The user information ends at the LAST "@" before the host, so a password
// holding an unescaped "@" is masked whole instead of leaking its tail as
// the "host". The URL handed to libpq is normalised to the same split, so
// libpq never reads a piece of the password as host, port or database name
// (which its error messages would then repeat).
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::storage::detail {

struct PostgresUrlParts {
    std::string_view prefix;    // scheme and "://"
    std::string_view userinfo;  // before the last "@", empty when none
    bool has_userinfo = false;
    std::string_view after;  // from the "@" on (or everything after the prefix)
};

PostgresUrlParts split_postgres_url(std::string_view url);

// "user:***@host..." and every "password=" / "sslpassword=" query value as "***".
std::string redact_postgres_url(std::string_view url);

// The URL with "@", "/", "?" and "#" inside the user information
// percent-escaped.
std::string normalize_postgres_url(std::string_view url);

// The error with every occurrence of the URL's password (as written and
// percent-decoded) replaced by "***", in its message and its causes.
Error scrub_password(Error e, std::string_view url);

}  // namespace nimbrel::storage::detail
