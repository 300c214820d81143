/*
 * Stores audit events per tenant in one audit_events table on SQLite or PostgreSQL, sealing each
 * event's findings as encrypted JSON before writing and opening them again when rows are read
 * back. open_blocking connects the pool and creates the table, the synced column and two indexes;
 * the constructor then builds the writers. Inserts, purges, compaction and max-events retention
 * all go through a writer, while queries read straight from the pool. The query, purge and
 * retention awaitables wrap their _blocking twins in runtime::run_blocking and capture
 * shared_from_this() so the store outlives the work. Insert instead queues its row with the least
 * busy writer and resumes once the row is committed.
 */
#include "nimbrel/storage/audit_store.hpp"

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "audit_writer.hpp"
#include "drivers.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_time.hpp"
#include "postgres_url.hpp"

namespace nimbrel::storage {

namespace {

// The timestamp column holds text in the format_stored_time layout, so the range filters and ORDER
// BY clauses below compare strings.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS audit_events ("
    "id TEXT PRIMARY KEY, "
    "tenant_id TEXT NOT NULL, "
    "timestamp TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "action_taken TEXT NOT NULL, "
    "app_name TEXT NOT NULL, "
    "domain TEXT NOT NULL, "
    "user_identity TEXT NOT NULL, "
    "findings_encrypted TEXT NOT NULL, "
    "finding_count INTEGER NOT NULL, "
    "synced INTEGER NOT NULL DEFAULT 0)";
// Same column definition as in kCreateTable, so old and new tables end up alike.
constexpr std::string_view kAddSynced = "ALTER TABLE audit_events ADD COLUMN synced INTEGER NOT NULL DEFAULT 0";
// Serves both the tenant-scoped time-range query and the oldest-first selection in kOldest.
constexpr std::string_view kIndexTenantTimestamp =
    "CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_timestamp ON audit_events(tenant_id, timestamp)";
constexpr std::string_view kIndexTenantSynced =
    "CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_synced ON audit_events(tenant_id, synced)";

// Each statement in its two placeholder styles.
struct Statement {
    std::string_view sqlite;
    std::string_view postgres;
    // Callers pass is_postgres_, so every statement matches the engine the pool was opened on.
    std::string_view for_engine(bool pg) const { return pg ? postgres : sqlite; }
};

// Both bounds are inclusive and results come newest first; parameters are bound in the order
// tenant, lower, upper.
constexpr Statement kQuery{
    "SELECT id, timestamp, event_type, action_taken, app_name, domain, user_identity, findings_encrypted "
    "FROM audit_events WHERE tenant_id = ? AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC",
    "SELECT id, timestamp, event_type, action_taken, app_name, domain, user_identity, findings_encrypted "
    "FROM audit_events WHERE tenant_id = $1 AND timestamp >= $2 AND timestamp <= $3 ORDER BY timestamp DESC"};
// Strictly earlier than the cutoff, and across all tenants, unlike the other statements.
constexpr Statement kPurge{"DELETE FROM audit_events WHERE timestamp < ?",
                           "DELETE FROM audit_events WHERE timestamp < $1"};
constexpr Statement kCount{"SELECT COUNT(*) as count FROM audit_events WHERE tenant_id = ?",
                           "SELECT COUNT(*) as count FROM audit_events WHERE tenant_id = $1"};
// The LIMIT takes the excess computed in enforce_max_events_on; for example, 105 rows and a cap of
// 100 select the 5 oldest ids.
constexpr Statement kOldest{"SELECT id FROM audit_events WHERE tenant_id = ? ORDER BY timestamp ASC LIMIT ?",
                            "SELECT id FROM audit_events WHERE tenant_id = $1 ORDER BY timestamp ASC LIMIT $2"};
constexpr Statement kDeleteId{"DELETE FROM audit_events WHERE id = ?", "DELETE FROM audit_events WHERE id = $1"};

// Adds a context message to a failed result and passes a successful one through unchanged.
template <class T>
Result<T> ctx(Result<T> r, std::string_view context) {
    if (!r) return fail(std::move(r.error()).context(std::string(context)));
    return r;
}

// Turns an event into the flat row the writer inserts: findings become JSON sealed with the
// secret, the timestamp is formatted for storage, and the action is stored by name. A sealing
// failure returns its error as is, with no row.
Result<detail::AuditRow> row_for(std::string_view tenant, const AuditEvent& event, std::string_view secret) {
    const std::string json = common::findings_to_json(event.findings);
    auto sealed = encrypt_findings(json, secret);
    if (!sealed) return fail(std::move(sealed.error()));
    detail::AuditRow row;
    row.id = event.id.to_string();
    row.tenant = std::string(tenant);
    row.time = format_stored_time(event.timestamp);
    row.event_type = event.event_type;
    row.action = std::string(common::action_name(event.action_taken));
    row.app_name = event.app_name;
    row.domain = event.domain;
    row.user_identity = event.user_identity;
    row.sealed = std::move(*sealed);
    // The number of findings is stored in the clear next to the sealed text; audit_event_from_row
    // never reads it back.
    row.finding_count = static_cast<std::int64_t>(event.findings.size());
    return row;
}

// Queues the row with the writer and resumes the caller on its own executor
// once the row is committed. Not a coroutine, so nothing of the row lives in
// a co_await temporary.
auto queue_insert(std::shared_ptr<detail::AuditWriter> writer, detail::AuditRow row) {
    namespace asio = boost::asio;
    // NOLINTNEXTLINE(performance-unnecessary-value-param): async_initiate hands both over as rvalues; row moves on
    auto init = [](auto handler, std::shared_ptr<detail::AuditWriter> writer, detail::AuditRow row) {
        // The executor of the awaiting coroutine, taken from the use_awaitable handler.
        auto ex = asio::get_associated_executor(handler);
        // The runtime's blocking pools for that executor: pool() carries PostgreSQL batches and
        // checkpoints, and serial() carries SQLite batches.
        auto& blocking = runtime::blocking_pool(ex);
        // Keeps the executor's context from running out of work while the row waits in the queue,
        // so the completion can still be delivered.
        auto work = asio::make_work_guard(ex);
        // The writer calls back on `ex` itself, so the handler resumes here.
        writer->insert_async(std::move(row), blocking.pool(), blocking.serial(), ex,
                             [h = std::move(handler), work = std::move(work)](Status st) mutable {
                                 // The exception_ptr is always null: a refused insert arrives as
                                 // the Status value rather than as an exception in the coroutine.
                                 std::move(h)(std::exception_ptr{}, std::move(st));
                                 work.reset();
                             });
    };
    // use_awaitable turns the (exception_ptr, Status) signature into an awaitable of Status; init
    // runs with the writer and row once the coroutine awaits.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Status)>(
        std::move(init), asio::use_awaitable, std::move(writer), std::move(row));
}

}  // namespace

// writer_ alone receives the wal_limit option, and it serves blocking inserts and all maintenance.
// On PostgreSQL, kPostgresWriters - 1 more writers share the pool, so awaitable inserts can use
// several connections at once; SQLite keeps a single writer.
AuditStore::AuditStore(std::string secret, std::shared_ptr<Pool> pool, bool is_postgres, AuditStoreOptions options)
    : secret_(std::move(secret)),
      pool_(std::move(pool)),
      is_postgres_(is_postgres),
      writer_(
          std::make_shared<detail::AuditWriter>(pool_, is_postgres, detail::AuditWriterOptions{options.wal_limit})) {
    insert_writers_.push_back(writer_);
    if (is_postgres)
        for (std::size_t i = 1; i < kPostgresWriters; ++i)
            insert_writers_.push_back(std::make_shared<detail::AuditWriter>(pool_, true, detail::AuditWriterOptions{}));
}

// Reverses row_for: it takes each text column by name, opens and parses the sealed findings, then
// parses the id, timestamp and action. The first failing step's error is returned unchanged.
Result<AuditEvent> audit_event_from_row(Row row, std::string_view secret) {
    auto id = row.take_text("id");
    if (!id) return fail(std::move(id.error()));
    auto timestamp = row.take_text("timestamp");
    if (!timestamp) return fail(std::move(timestamp.error()));
    auto event_type = row.take_text("event_type");
    if (!event_type) return fail(std::move(event_type.error()));
    auto action = row.take_text("action_taken");
    if (!action) return fail(std::move(action.error()));
    auto app_name = row.take_text("app_name");
    if (!app_name) return fail(std::move(app_name.error()));
    auto domain = row.take_text("domain");
    if (!domain) return fail(std::move(domain.error()));
    auto user_identity = row.take_text("user_identity");
    if (!user_identity) return fail(std::move(user_identity.error()));
    auto sealed = row.take_text("findings_encrypted");
    if (!sealed) return fail(std::move(sealed.error()));

    // A wrong secret or a damaged value fails here, before the id, time or action are parsed.
    auto plaintext = decrypt_findings(*sealed, secret);
    if (!plaintext) return fail(std::move(plaintext.error()));
    auto findings = common::findings_from_json(*plaintext);
    // findings_from_json reports a different error type, converted with to_error().
    if (!findings) return fail(findings.error().to_error());
    auto uuid = crypto::parse_uuid(*id);
    if (!uuid) return fail(std::move(uuid.error()));
    auto time = parse_rfc3339(*timestamp);
    if (!time) return fail(std::move(time.error()));
    auto parsed_action = parse_stored_action(*action);
    if (!parsed_action) return fail(std::move(parsed_action.error()));

    AuditEvent e;
    e.id = *uuid;
    e.timestamp = *time;
    e.event_type = std::move(*event_type);
    e.action_taken = *parsed_action;
    e.app_name = std::move(*app_name);
    e.domain = std::move(*domain);
    e.user_identity = std::move(*user_identity);
    e.findings = std::move(*findings);
    return e;
}

// The location picks the engine. A PostgreSQL location is normalized into a URL; anything else is
// a SQLite path whose connections get secure delete right after connecting. Schema steps run on
// every open in the order table, column, indexes, and any failure other than the column step
// aborts the open.
Result<std::shared_ptr<AuditStore>> AuditStore::open_blocking(std::string_view location, std::string secret,
                                                              AuditStoreOptions options) {
    install_database_drivers();
    const bool pg = is_postgres_location(location);
    PoolOptions pool_options;
    pool_options.max_connections = kMaxConnections;
    pool_options.acquire_timeout = options.acquire_timeout;
    std::string url;
    if (pg) {
        url = detail::normalize_postgres_url(location);
    } else {
        url = sqlite_url_from_path(location);
        pool_options.after_connect = enable_secure_delete;
    }
    auto pool = Pool::connect(std::move(url), std::move(pool_options));
    if (!pool) {
        // The PostgreSQL error goes through scrub_password with the location before
        // open_error_context adds the location.
        Error e = pg ? detail::scrub_password(std::move(pool.error()), location) : std::move(pool.error());
        return fail(open_error_context(std::move(e), location));
    }
    Pool& p = **pool;
    if (auto r = p.execute(kCreateTable); !r) return fail(std::move(r.error()).context("creating audit_events table"));
    // Adds the column to a table from before it existed; on every other
    // table the engine refuses, which is expected and ignored.
    (void)p.execute(kAddSynced);
    if (auto r = p.execute(kIndexTenantTimestamp); !r)
        return fail(std::move(r.error()).context("creating tenant/timestamp index"));
    if (auto r = p.execute(kIndexTenantSynced); !r)
        return fail(std::move(r.error()).context("creating tenant/synced index"));
    // Built with new and handed straight to a shared_ptr, which the shared_from_this() calls in
    // the awaitable methods rely on.
    return std::shared_ptr<AuditStore>(new AuditStore(std::move(secret), std::move(*pool), pg, options));
}

boost::asio::awaitable<Result<std::shared_ptr<AuditStore>>> AuditStore::open(std::string location, std::string secret,
                                                                             AuditStoreOptions options) {
    // The job owns its own location and secret, so nothing it uses belongs to the caller's frame.
    auto work = [location = std::move(location), secret = std::move(secret), options]() mutable {
        return open_blocking(location, std::move(secret), options);
    };
    return runtime::run_blocking(std::move(work));
}

// Always uses writer_ rather than insert's least-busy choice, and waits until the row is written
// or refused.
Status AuditStore::insert_blocking(std::string_view tenant, const AuditEvent& event) const {
    auto row = row_for(tenant, event, secret_);
    if (!row) return fail(std::move(row.error()));
    return writer_->insert_blocking(std::move(*row));
}

boost::asio::awaitable<Status> AuditStore::insert(std::string tenant, AuditEvent event) {
    auto row = row_for(tenant, event, secret_);
    if (!row) co_return fail(std::move(row.error()));
    // The writer with the fewest rows waiting; the first among equals.
    auto writer = insert_writers_.front();
    // The scan stops early once a writer with an empty backlog is found; for example, backlogs 3,
    // 0, 0 pick the second writer.
    std::size_t least = writer->backlog();
    for (std::size_t i = 1; i < insert_writers_.size() && least > 0; ++i)
        if (const std::size_t n = insert_writers_[i]->backlog(); n < least) {
            least = n;
            writer = insert_writers_[i];
        }
    // queue_insert is not a coroutine, so the row moves into the operation before this coroutine
    // suspends.
    auto queued = queue_insert(std::move(writer), std::move(*row));
    co_return co_await std::move(queued);
}

Result<std::vector<AuditEvent>> AuditStore::query_events_blocking(std::string_view tenant, SystemTime lower,
                                                                  SystemTime upper) const {
    // The bounds are formatted exactly like stored timestamps, so the text comparison in kQuery
    // lines up.
    const std::string lo = format_stored_time(lower);
    const std::string hi = format_stored_time(upper);
    std::vector<AuditEvent> events;
    // A row that cannot be read is remembered apart from the database's own
    // errors, which get the query's context.
    std::optional<Error> row_error;
    auto st = pool_->each_row(kQuery.for_engine(is_postgres_), {tenant, lo, hi}, [&](Row& row) -> Status {
        auto e = audit_event_from_row(std::move(row), secret_);
        if (!e) {
            row_error = std::move(e.error());
            // The returned status is only a marker; the error actually reported is the one kept in
            // row_error.
            return fail("row");
        }
        events.push_back(std::move(*e));
        return {};
    });
    // Checked before st, so an unreadable row reports its own error rather than the marker wrapped
    // in the query context.
    if (row_error) return fail(std::move(*row_error));
    if (!st) return fail(std::move(st.error()).context("querying audit events"));
    return events;
}

boost::asio::awaitable<Result<std::vector<AuditEvent>>> AuditStore::query_events(std::string tenant, SystemTime lower,
                                                                                 SystemTime upper) const {
    auto work = [self = shared_from_this(), tenant = std::move(tenant), lower, upper] {
        return self->query_events_blocking(tenant, lower, upper);
    };
    return runtime::run_blocking(std::move(work));
}

Result<std::uint64_t> AuditStore::purge_before_text_blocking(std::string_view cutoff) const {
    std::uint64_t removed = 0;
    // Runs as a writer job on the writer's connection, so it is ordered with the inserts queued
    // before it. removed takes the count of deleted rows from execute.
    auto st = writer_->run_blocking([&](Connection& conn) -> Status {
        auto r = conn.execute(kPurge.for_engine(is_postgres_), {cutoff});
        if (!r) return fail(std::move(r.error()));
        removed = *r;
        return {};
    });
    if (!st) return fail(std::move(st.error()).context("purging old audit events"));
    return removed;
}

Status AuditStore::compact_blocking() const {
    // PostgreSQL has nothing to compact here; SQLite gets a truncating WAL checkpoint run as a
    // writer job.
    if (is_postgres_) return {};
    return writer_->run_blocking([](Connection& conn) { return detail::checkpoint_sqlite_wal(conn); });
}

Result<std::uint64_t> AuditStore::purge_older_than_blocking(SystemTime cutoff) const {
    return purge_before_text_blocking(format_stored_time(cutoff));
}

boost::asio::awaitable<Result<std::uint64_t>> AuditStore::purge_older_than(SystemTime cutoff) const {
    auto work = [self = shared_from_this(), cutoff] { return self->purge_older_than_blocking(cutoff); };
    return runtime::run_blocking(std::move(work));
}

Result<std::int64_t> AuditStore::enforce_max_events_blocking(std::string_view tenant, std::int64_t max) const {
    // The whole step runs on the writer's connection, between batches.
    Result<std::int64_t> out = 0;
    auto st = writer_->run_blocking([&](Connection& conn) -> Status {
        out = enforce_max_events_on(conn, tenant, max);
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    return out;
}

// Counts the tenant's rows and, when there are more than max, deletes the oldest excess ones one
// id at a time, returning how many were deleted. A max of zero or below selects every row. The
// deletes are separate statements, so a failure partway leaves earlier ones done.
Result<std::int64_t> AuditStore::enforce_max_events_on(Connection& conn, std::string_view tenant,
                                                       std::int64_t max) const {
    auto counted = conn.query(kCount.for_engine(is_postgres_), {tenant});
    if (!counted) return fail(std::move(counted.error()));
    if (counted->size() != 1) return fail(fmt::format("expected one row from COUNT(*), got {}", counted->size()));
    auto count = counted->front().int64("count");
    if (!count) return fail(std::move(count.error()));
    // Saturating: a cap far below zero must not overflow the subtraction.
    std::int64_t excess;
    if (__builtin_sub_overflow(*count, max, &excess)) excess = std::numeric_limits<std::int64_t>::max();
    // For example, count 105 with max 100 gives excess 5, while count 90 gives -10 and nothing is
    // deleted.
    if (excess <= 0) return 0;
    auto oldest = ctx(conn.query(kOldest.for_engine(is_postgres_), {tenant, excess}),
                      "selecting oldest events for max-events retention");
    if (!oldest) return fail(std::move(oldest.error()));
    std::int64_t deleted = 0;
    for (const Row& row : *oldest) {
        auto id = row.text("id");
        if (!id) return fail(std::move(id.error()));
        auto r = conn.execute(kDeleteId.for_engine(is_postgres_), {*id});
        if (!r) return fail(std::move(r.error()).context("deleting excess audit event"));
        ++deleted;
    }
    return deleted;
}

boost::asio::awaitable<Result<std::int64_t>> AuditStore::enforce_max_events(std::string tenant,
                                                                            std::int64_t max) const {
    auto work = [self = shared_from_this(), tenant = std::move(tenant), max] {
        return self->enforce_max_events_blocking(tenant, max);
    };
    return runtime::run_blocking(std::move(work));
}

}  // namespace nimbrel::storage
