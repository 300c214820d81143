/*
 * Keeps a process-wide table from URL scheme to driver, filled once by install_database_drivers
 * and read by find_driver. Pool::connect looks up the driver and opens one connection at once, so
 * a bad URL or a failing after_connect hook is reported by connect itself. After that, acquire
 * hands out idle connections, opens new ones up to max_connections, or waits until the acquire
 * timeout. A Lease gives its connection back through release when it is destroyed. open_ counts
 * every connection that is idle, leased or being opened, and changes only under mutex_.
 */
#include "nimbrel/storage/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>

#include "drivers.hpp"

namespace nimbrel::storage {

namespace {

// std::less<> lets find take the string_view from scheme_of without building a std::string first.
struct Registry {
    std::mutex mutex;
    std::map<std::string, detail::RegisteredDriver, std::less<>> by_scheme;
};

// A function-local static is constructed on first use, and C++ makes that first construction
// thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

std::string_view scheme_of(std::string_view url) {
    auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

// Names the alternative by its index, for the mismatch messages of text and int64. Every index
// past 3 is reported as BLOB.
std::string_view type_name(const SqlValue& v) {
    switch (v.index()) {
        case 0:
            return "NULL";
        case 1:
            return "INTEGER";
        case 2:
            return "REAL";
        case 3:
            return "TEXT";
        default:
            return "BLOB";
    }
}

}  // namespace

void install_database_drivers() {
    static std::once_flag once;
    // call_once makes every later call do nothing, so callers may call this freely.
    std::call_once(once, [] {
        // Connections are used by one thread at a time; the library itself
        // must still be safe for many connections on many threads. Nothing
        // reads SQLite's memory statistics, and keeping them takes a lock
        // shared by every connection on each allocation. (Refused, and
        // harmless, when the library was started elsewhere first.)
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // The page-cache layer must be in place before sqlite3_initialize starts the library.
        detail::install_sqlite_page_cache();
        sqlite3_initialize();
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.by_scheme.emplace("sqlite", detail::RegisteredDriver{Engine::Sqlite, detail::open_sqlite});
        // Both spellings map to the same driver, matching the two prefixes that
        // is_postgres_location accepts.
        r.by_scheme.emplace("postgres", detail::RegisteredDriver{Engine::Postgres, detail::open_postgres});
        r.by_scheme.emplace("postgresql", detail::RegisteredDriver{Engine::Postgres, detail::open_postgres});
    });
}

namespace detail {
// Returns a copy of the entry, so the registry lock is already released when the caller opens a
// connection with it.
std::optional<RegisteredDriver> find_driver(std::string_view url) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.by_scheme.find(scheme_of(url));
    if (it == r.by_scheme.end()) return std::nullopt;
    return it->second;
}
}  // namespace detail

// Compares column names in order and returns the first match. Returns nullptr when the name is
// absent, which text and int64 turn into "no column found".
const SqlValue* Row::find(std::string_view column) const {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return &values_[i];
    return nullptr;
}

// Each row is moved out of the callback's Row into the vector. If each_row fails, the rows
// gathered so far are dropped and only the error is returned.
Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<const SqlParam> params) {
    std::vector<Row> rows;
    auto st = each_row(sql, params, [&](Row& row) -> Status {
        rows.push_back(std::move(row));
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    return rows;
}

Result<std::string> Row::text(std::string_view column) const {
    const SqlValue* v = find(column);
    if (!v) return fail(fmt::format("no column found for name: {}", column));
    if (auto* s = std::get_if<std::string>(v)) return *s;
    return fail(fmt::format("error occurred while decoding column \"{}\": mismatched types; expected TEXT, found {}",
                            column, type_name(*v)));
}

// Moves the string out rather than copying it, so the row keeps a moved-from value. When the
// column is missing or is not text, text() is called only to build the matching error.
Result<std::string> Row::take_text(std::string_view column) {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) {
            if (auto* s = std::get_if<std::string>(&values_[i])) return std::move(*s);
            return text(column);
        }
    return text(column);
}

Result<std::int64_t> Row::int64(std::string_view column) const {
    const SqlValue* v = find(column);
    if (!v) return fail(fmt::format("no column found for name: {}", column));
    if (auto* i = std::get_if<std::int64_t>(v)) return *i;
    return fail(fmt::format("error occurred while decoding column \"{}\": mismatched types; expected INTEGER, found {}",
                            column, type_name(*v)));
}

Result<std::shared_ptr<Pool>> Pool::connect(std::string url, PoolOptions options) {
    auto driver = detail::find_driver(url);
    if (!driver) return fail(fmt::format("no database driver installed for the URL scheme \"{}\"", scheme_of(url)));
    // A limit of 0 is treated as 1.
    if (options.max_connections == 0) options.max_connections = 1;
    std::shared_ptr<Pool> pool(new Pool(std::move(url), driver->engine, driver->open, std::move(options)));
    // The slot is counted before opening, and given back if the open fails.
    pool->open_ = 1;
    auto first = pool->open_one();
    if (!first) {
        pool->open_ = 0;
        return fail(std::move(first.error()));
    }
    pool->idle_.push_back(std::move(*first));
    return pool;
}

Pool::~Pool() = default;

// A failure in the after_connect hook discards the connection, because the unique_ptr is destroyed
// on return.
Result<std::unique_ptr<Connection>> Pool::open_one() {
    auto conn = driver_(url_);
    if (!conn) return conn;
    if (options_.after_connect) {
        if (auto st = options_.after_connect(**conn); !st) return fail(std::move(st.error()));
    }
    return conn;
}

// The deadline is fixed once, so a spurious wakeup does not extend the wait. Idle connections are
// reused last-released first. Otherwise a slot is reserved by raising open_ before unlocking, so
// concurrent acquirers cannot overshoot max_connections.
Result<Pool::Lease> Pool::acquire() {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
    for (;;) {
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (conn->healthy()) return Lease(shared_from_this(), std::move(conn));
            // A connection that went bad while idle is dropped, freeing its slot.
            --open_;
            // The bad connection is closed with the lock released, so closing it does not hold up
            // other acquirers.
            lock.unlock();
            conn.reset();
            lock.lock();
        }
        if (open_ < options_.max_connections) {
            ++open_;
            lock.unlock();
            auto conn = open_one();
            if (!conn) {
                lock.lock();
                --open_;
                // A failed open gives its slot back and wakes one waiter, which can then try to
                // open into that slot.
                available_.notify_one();
                return fail(std::move(conn.error()));
            }
            return Lease(shared_from_this(), std::move(*conn));
        }
        // A timeout is reported only if nothing was freed meanwhile. Example: with max 2, both
        // leased, a third caller waits; a release pushes an idle connection, and the loop picks it
        // up.
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.max_connections)
            return fail("pool timed out while waiting for an open connection");
    }
}

// health is checked, and a bad connection is closed, before the lock is taken. Either way one
// waiter is woken: it can take the idle connection or open one into the freed slot.
void Pool::release(std::unique_ptr<Connection> conn) {
    const bool keep = conn->healthy();
    if (!keep) conn.reset();
    std::lock_guard lock(mutex_);
    if (keep)
        idle_.push_back(std::move(conn));
    else
        --open_;
    available_.notify_one();
}

Pool::Lease::~Lease() {
    // A Lease whose pool or connection is null gives nothing back.
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

Result<std::uint64_t> Pool::execute(std::string_view sql, std::initializer_list<SqlParam> params) {
    // The lease lasts for this one statement and returns its connection when it goes out of scope.
    auto lease = acquire();
    if (!lease) return fail(std::move(lease.error()));
    return (*lease)->execute(sql, params);
}

Result<std::vector<Row>> Pool::query(std::string_view sql, std::initializer_list<SqlParam> params) {
    auto lease = acquire();
    if (!lease) return fail(std::move(lease.error()));
    return (*lease)->query(sql, params);
}

Status Pool::each_row(std::string_view sql, std::initializer_list<SqlParam> params,
                      const std::function<Status(Row&)>& fn) {
    auto lease = acquire();
    if (!lease) return fail(std::move(lease.error()));
    return (*lease)->each_row(sql, std::span<const SqlParam>(params.begin(), params.size()), fn);
}

// A snapshot taken under the lock; it can change as soon as the lock is dropped.
std::size_t Pool::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Pool::idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace nimbrel::storage
