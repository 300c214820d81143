// Where the audit database lives and how its location may be shown.
#include <fmt/format.h>

#include "nimbrel/storage/audit_store.hpp"
#include "postgres_url.hpp"

namespace nimbrel::storage {

// Only lowercase prefixes match, so any other string is treated as a SQLite path.
bool is_postgres_location(std::string_view location) {
    return (location.size() >= 11 && location.starts_with("postgres://")) ||
           (location.size() >= 13 && location.starts_with("postgresql://"));
}

std::string sqlite_url_from_path(std::string_view path) {
    std::string p(path);
    for (auto& c : p)
        if (c == '\\') c = '/';
    if (p.size() >= 2 && p[1] == ':') return "sqlite:///" + p + "?mode=rwc";
    return "sqlite://" + p + "?mode=rwc";
}

std::string redact_database_url(std::string_view location) {
    // SQLite paths are shown unchanged; only PostgreSQL URLs are passed through redaction.
    if (!is_postgres_location(location)) return std::string(location);
    return detail::redact_postgres_url(location);
}

Error open_error_context(Error pool_error, std::string_view location) {
    return std::move(pool_error).context(fmt::format("opening database at {}", redact_database_url(location)));
}

Status enable_secure_delete(Connection& conn) {
    if (auto r = conn.execute("PRAGMA secure_delete = ON"); !r) return fail(std::move(r.error()));
    return {};
}

}  // namespace nimbrel::storage
