#pragma once
// The audit store: the `audit_events` table in a SQLite file or on a
// PostgreSQL server, with the findings of every event encrypted at rest.
//
// Every operation exists twice: `*_blocking` runs on the calling thread (for
// the blocking pool, tools and benchmarks), the plain name is awaitable and
// runs the same work on the runtime's blocking pool. Nothing here logs; every
// failure is an error value with a short context in front of its cause.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/common/action.hpp"
#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/storage/audit_event.hpp"
#include "nimbrel/storage/database.hpp"

namespace nimbrel::storage {

namespace detail {
class AuditWriter;
}

// True for a location that begins exactly (case-sensitively) with
// "postgres://" or "postgresql://".
bool is_postgres_location(std::string_view location);

// A SQLite file path as the driver's URL: backslashes become "/", a drive
// path gets "sqlite:///", anything else "sqlite://", then "?mode=rwc"
// (read-write, created when missing; the directory is not created).
std::string sqlite_url_from_path(std::string_view path);

// The location as it may be logged: a PostgreSQL URL has its password
// replaced by "***" (also a "password=" query value); every other text is
// returned unchanged. Never fails.
std::string redact_database_url(std::string_view location);

// "opening database at {log-safe location}" over the pool's error.
Error open_error_context(Error pool_error, std::string_view location);

// The after-connect hook of every SQLite connection: deleted content is
// overwritten, so purged findings do not linger in free pages.
Status enable_secure_delete(Connection& conn);

// The AES-256 key of the findings: SHA-256 of the secret's bytes.
crypto::Sha256Digest findings_key(std::string_view secret);
// base64(nonce ‖ AES-256-GCM ciphertext ‖ tag) with a fresh random nonce.
Result<std::string> encrypt_findings(std::string_view plaintext, std::string_view secret);
// The inverse; fails on bad base64, a short blob, the wrong secret or any
// altered byte.
Result<std::string> decrypt_findings(std::string_view stored, std::string_view secret);

// Exactly one of the six action names (case-sensitive); otherwise
// "unknown action in database: {}".
Result<common::Action> parse_stored_action(std::string_view text);

// A row with the columns id, timestamp, event_type, action_taken, app_name,
// domain, user_identity and findings_encrypted, decrypted with the secret.
// The row's texts are moved into the event.
Result<AuditEvent> audit_event_from_row(Row row, std::string_view secret);

struct AuditStoreOptions {
    // How long an operation waits for a free connection when all 5 are busy.
    std::chrono::milliseconds acquire_timeout{30'000};
    // A SQLite write-ahead log larger than this is checkpointed and truncated
    // after the commit that grew it (0: never; retention still truncates it).
    // Each time the log starts over the writer waits for two file syncs (of
    // the pages copied since the last time: tens of milliseconds, over a
    // hundred on a store of millions of rows), so the larger the log may
    // grow, the less often inserts wait: on a fresh store a steady stream of
    // inserts spent about a quarter of its time there with 32 MiB, a tenth
    // with 128 MiB.
    std::uint64_t wal_limit = 128u << 20;
};

class AuditStore final : public AuditSink, public std::enable_shared_from_this<AuditStore> {
public:
    static constexpr std::size_t kMaxConnections = 5;
    // Writer connections awaited inserts are spread over on PostgreSQL.
    static constexpr std::size_t kPostgresWriters = 2;

    // Classifies the location, opens the first connection, creates the
    // schema. The secret is kept exactly as given.
    static Result<std::shared_ptr<AuditStore>> open_blocking(std::string_view location, std::string secret,
                                                             AuditStoreOptions options = {});
    static boost::asio::awaitable<Result<std::shared_ptr<AuditStore>>> open(std::string location, std::string secret,
                                                                            AuditStoreOptions options = {});

    // One row for the event under the tenant; returns once the row is
    // committed. Inserts arriving together share one transaction, written by
    // the store's single writer (which holds one pooled connection for all
    // writes); a row the database refuses fails only its own insert.
    Status insert_blocking(std::string_view tenant, const AuditEvent& event) const;
    boost::asio::awaitable<Status> insert(std::string tenant, AuditEvent event) override;

    // The tenant's events whose stored time lies in [lower, upper], newest
    // first. Any unreadable row fails the whole query.
    Result<std::vector<AuditEvent>> query_events_blocking(std::string_view tenant, SystemTime lower,
                                                          SystemTime upper) const;
    boost::asio::awaitable<Result<std::vector<AuditEvent>>> query_events(std::string tenant, SystemTime lower,
                                                                         SystemTime upper) const;

    // Deletes the rows of every tenant whose stored time text sorts before
    // the cutoff; returns how many.
    Result<std::uint64_t> purge_older_than_blocking(SystemTime cutoff) const;
    // The same with the cutoff already in the stored time form.
    Result<std::uint64_t> purge_before_text_blocking(std::string_view cutoff) const;
    boost::asio::awaitable<Result<std::uint64_t>> purge_older_than(SystemTime cutoff) const;

    // Deletes the tenant's oldest rows beyond `max` (a cap of 0 or less makes
    // every row excess); returns the number of delete statements that ran.
    Result<std::int64_t> enforce_max_events_blocking(std::string_view tenant, std::int64_t max) const;
    boost::asio::awaitable<Result<std::int64_t>> enforce_max_events(std::string tenant, std::int64_t max) const;

    // Copies the SQLite write-ahead log into the database file and truncates
    // the log (after each retention run); nothing to do on PostgreSQL.
    Status compact_blocking() const;

    const std::string& secret() const { return secret_; }
    bool is_postgres() const { return is_postgres_; }
    // The underlying pool, for maintenance tools and tests.
    Pool& pool() const { return *pool_; }

private:
    AuditStore(std::string secret, std::shared_ptr<Pool> pool, bool is_postgres, AuditStoreOptions options);
    Result<std::int64_t> enforce_max_events_on(Connection& conn, std::string_view tenant, std::int64_t max) const;

    std::string secret_;
    std::shared_ptr<Pool> pool_;
    bool is_postgres_;
    // The first writer also runs the maintenance jobs and blocking inserts.
    // PostgreSQL takes several transactions at once, so awaited inserts
    // there are spread over more than one writer connection.
    std::shared_ptr<detail::AuditWriter> writer_;
    std::vector<std::shared_ptr<detail::AuditWriter>> insert_writers_;
};

}  // namespace nimbrel::storage
