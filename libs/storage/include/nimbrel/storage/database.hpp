#pragma once
// A small SQL access layer: one engine-neutral front end over libsqlite3 and
// libpq, and a bounded connection pool. Statements always take bound
// parameters ("?" for SQLite, "$n" for PostgreSQL); values are never spliced
// into SQL text. Every call blocks: run it on the blocking pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::storage {

enum class Engine { Sqlite, Postgres };

// A parameter bound to a statement: text or a signed 64-bit integer.
using SqlParam = std::variant<std::string_view, std::int64_t>;

struct SqlBlob {
    std::string bytes;
    bool operator==(const SqlBlob&) const = default;
};
// One value of a result row; monostate is SQL NULL.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    // Column by name; errors when the column is missing or holds another type.
    Result<std::string> text(std::string_view column) const;
    Result<std::int64_t> int64(std::string_view column) const;
    // Like text(), but moves the value out of the row.
    Result<std::string> take_text(std::string_view column);
    const SqlValue* find(std::string_view column) const;
    const std::vector<std::string>& columns() const { return *columns_; }
    const std::vector<SqlValue>& values() const { return values_; }

private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<SqlValue> values_;
};

// One open database connection. Used by one thread at a time (the pool
// hands it out exclusively).
class Connection {
public:
    virtual ~Connection() = default;
    // Runs one statement; returns the number of rows it changed.
    virtual Result<std::uint64_t> execute(std::string_view sql, std::span<const SqlParam> params) = 0;
    // Runs one statement and fetches all its rows.
    Result<std::vector<Row>> query(std::string_view sql, std::span<const SqlParam> params);
    // Runs one statement and hands each row to `fn` as it is read, so large
    // results are never held twice; the first failure of `fn` stops it.
    virtual Status each_row(std::string_view sql, std::span<const SqlParam> params,
                            const std::function<Status(Row&)>& fn) = 0;
    // False once the connection cannot be used any more (a PostgreSQL
    // connection whose server went away); the pool then discards it.
    virtual bool healthy() = 0;
    virtual Engine engine() const = 0;

    Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
        return execute(sql, std::span<const SqlParam>(params.begin(), params.size()));
    }
    Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
        return query(sql, std::span<const SqlParam>(params.begin(), params.size()));
    }
};

// Opens a connection for a URL of the driver's scheme.
using Driver = std::function<Result<std::unique_ptr<Connection>>(std::string_view url)>;

// Registers the SQLite ("sqlite:") and PostgreSQL ("postgres:",
// "postgresql:") drivers; runs once per process however often it is called.
void install_database_drivers();

struct PoolOptions {
    std::size_t max_connections = 5;
    // How long a caller waits for a free connection when all are busy.
    std::chrono::milliseconds acquire_timeout{30'000};
    // Runs on every new connection before it is handed out; a failure
    // discards the connection.
    std::function<Status(Connection&)> after_connect = {};
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens the first connection at once, so a bad URL fails here.
    static Result<std::shared_ptr<Pool>> connect(std::string url, PoolOptions options = {});
    ~Pool();

    // A connection on loan; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }

    private:
        friend class Pool;
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
            : pool_(std::move(pool)), conn_(std::move(conn)) {}
        std::shared_ptr<Pool> pool_;
        std::unique_ptr<Connection> conn_;
    };

    // Takes an idle connection, opens a new one while fewer than the maximum
    // exist, or waits (bounded) for one to come back.
    Result<Lease> acquire();

    // One statement on a pooled connection.
    Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<SqlParam> params = {});
    Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<SqlParam> params = {});
    Status each_row(std::string_view sql, std::initializer_list<SqlParam> params,
                    const std::function<Status(Row&)>& fn);

    Engine engine() const { return engine_; }
    std::size_t open_connections() const;
    std::size_t idle_connections() const;

private:
    Pool(std::string url, Engine engine, Driver driver, PoolOptions options)
        : url_(std::move(url)), engine_(engine), driver_(std::move(driver)), options_(std::move(options)) {}
    Result<std::unique_ptr<Connection>> open_one();
    void release(std::unique_ptr<Connection> conn);

    std::string url_;
    Engine engine_;
    Driver driver_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;  // idle + on loan + being opened
};

}  // namespace nimbrel::storage
