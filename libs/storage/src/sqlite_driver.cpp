// SQLite connections: URL "sqlite://PATH?mode=rwc|rw|ro" (or "sqlite:PATH").
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "drivers.hpp"

namespace nimbrel::storage::detail {

namespace {

Error sqlite_error(sqlite3* db, int code) {
    const int ext = db ? sqlite3_extended_errcode(db) : 0;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(fmt::format("error returned from database: (code: {}) {}", ext != 0 ? ext : code,
                             msg ? msg : sqlite3_errstr(code)));
}

struct ParsedUrl {
    std::string path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
};

Result<ParsedUrl> parse_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("sqlite://"))
        rest = url.substr(9);
    else if (url.starts_with("sqlite:"))
        rest = url.substr(7);
    else
        return fail(fmt::format("not a SQLite URL: {}", url));
    ParsedUrl out;
    // The query is whatever follows the last '?', so a '?' inside the file
    // name stays part of the name and cannot change how the file is opened.
    auto q = rest.rfind('?');
    std::string_view path = rest.substr(0, q);
    if (q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view item = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (item.empty()) continue;
            if (item == "mode=rwc")
                out.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            else if (item == "mode=rw")
                out.flags = SQLITE_OPEN_READWRITE;
            else if (item == "mode=ro")
                out.flags = SQLITE_OPEN_READONLY;
            else
                return fail(fmt::format("unsupported SQLite URL option: {}", item));
        }
    }
    // "sqlite:///C:/x" is a drive path; on this platform the leading slash
    // of the URL form is dropped again.
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':' &&
        ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')))
        path.remove_prefix(1);
    // SQLite gives an empty name or ":memory:" a private database per
    // connection, so each pooled connection would see a different, empty
    // store and the events would vanish.
    if (path.empty()) return fail("the SQLite database path is empty");
    if (path == ":memory:") return fail("an in-memory SQLite database cannot be shared by a connection pool");
    out.path = std::string(path);
    return out;
}

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    Result<std::uint64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
        auto stmt = prepare(sql, params);
        if (!stmt) return fail(std::move(stmt.error()));
        Reset reset{*stmt};
        for (;;) {
            int rc = sqlite3_step(*stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
        }
        return static_cast<std::uint64_t>(sqlite3_changes64(db_));
    }

    Status each_row(std::string_view sql, std::span<const SqlParam> params,
                    const std::function<Status(Row&)>& fn) override {
        auto stmt = prepare(sql, params);
        if (!stmt) return fail(std::move(stmt.error()));
        Reset reset{*stmt};
        const int ncols = sqlite3_column_count(*stmt);
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < ncols; ++i) {
            const char* n = sqlite3_column_name(*stmt, i);
            names->emplace_back(n ? n : "");
        }
        for (;;) {
            int rc = sqlite3_step(*stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(ncols));
            for (int i = 0; i < ncols; ++i) values.push_back(column(*stmt, i));
            Row row(names, std::move(values));
            if (auto st = fn(row); !st) return st;
        }
        return {};
    }

    // A connection given back inside a transaction would keep its locks (and
    // the writer waiting) for as long as it sat in the pool.
    // Replaces SQLite's own checkpoint-after-commit (which would make the
    // committing thread copy pages and sync the file) with a count of the
    // frames in the log after each commit.
    void take_over_checkpoints() { sqlite3_wal_hook(db_, &SqliteConnection::on_wal_commit, this); }
    // How long a statement waits for a lock another connection holds. SQLite's
    // own busy timeout sleeps in steps of up to 100 ms, so a writer kept out by
    // a checkpoint for a few milliseconds could oversleep it by tens; this one
    // looks again within a millisecond.
    void set_busy_wait(int ms) {
        busy_wait_ = std::chrono::milliseconds(ms);
        sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
    }
    int wal_frames() const { return wal_frames_; }

    bool healthy() override { return sqlite3_get_autocommit(db_) != 0; }
    Engine engine() const override { return Engine::Sqlite; }

private:
    struct Reset {
        sqlite3_stmt* stmt;
        ~Reset() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    };

    static SqlValue column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
            case SQLITE_FLOAT:
                return sqlite3_column_double(stmt, i);
            case SQLITE_TEXT: {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            }
            case SQLITE_BLOB: {
                auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                return SqlBlob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))};
            }
            default:
                return std::monostate{};
        }
    }

    // Prepared statements are kept per connection, keyed by their text.
    Result<sqlite3_stmt*> prepare(std::string_view sql, std::span<const SqlParam> params) {
        sqlite3_stmt* stmt = nullptr;
        if (auto it = cache_.find(sql); it != cache_.end()) {
            stmt = it->second;
        } else {
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                        &tail);
            if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
            if (!stmt) return fail("error returned from database: empty statement");
            std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
            if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
                sqlite3_finalize(stmt);
                return fail("error returned from database: more than one statement in one call");
            }
            cache_.emplace(std::string(sql), stmt);
        }
        if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size()))
            return fail(fmt::format("error returned from database: statement takes {} parameters, {} given",
                                    sqlite3_bind_parameter_count(stmt), params.size()));
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int idx = static_cast<int>(i) + 1;
            int rc;
            if (auto* s = std::get_if<std::string_view>(&params[i]))
                // The texts outlive the statement's run: every caller resets
                // the statement (and clears its bindings) before returning.
                rc = sqlite3_bind_text64(stmt, idx, s->data() ? s->data() : "", s->size(), SQLITE_STATIC, SQLITE_UTF8);
            else
                rc = sqlite3_bind_int64(stmt, idx, std::get<std::int64_t>(params[i]));
            if (rc != SQLITE_OK) {
                sqlite3_clear_bindings(stmt);
                return fail(sqlite_error(db_, rc));
            }
        }
        return stmt;
    }

    static int on_wal_commit(void* self, sqlite3*, const char*, int frames) {
        static_cast<SqliteConnection*>(self)->wal_frames_ = frames;
        return SQLITE_OK;
    }

    static int on_busy(void* self, int count) {
        auto* c = static_cast<SqliteConnection*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) c->busy_since_ = now;
        if (now - c->busy_since_ >= c->busy_wait_) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(count, 4)));
        return 1;
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
    int wal_frames_ = 0;
    std::chrono::milliseconds busy_wait_{0};
    std::chrono::steady_clock::time_point busy_since_;
};

}  // namespace

bool sqlite_take_over_checkpoints(Connection& conn) {
    auto* c = dynamic_cast<SqliteConnection*>(&conn);
    if (!c) return false;
    c->take_over_checkpoints();
    return true;
}

void sqlite_set_busy_wait(Connection& conn, int ms) {
    if (auto* c = dynamic_cast<SqliteConnection*>(&conn)) c->set_busy_wait(ms);
}

int sqlite_wal_frames(Connection& conn) {
    auto* c = dynamic_cast<SqliteConnection*>(&conn);
    return c ? c->wal_frames() : 0;
}

Result<std::unique_ptr<Connection>> open_sqlite(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail(std::move(parsed.error()));
    sqlite3* db = nullptr;
    // One connection per thread at a time (the pool's lease), so the
    // per-connection mutex is not needed.
    int rc = sqlite3_open_v2(parsed->path.c_str(), &db, parsed->flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             sqlite_vfs_name());
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<SqliteConnection>(db);
    // Writers wait for the write lock instead of failing with "database is locked".
    conn->set_busy_wait(kSqliteBusyTimeoutMs);
    if (!(parsed->flags & SQLITE_OPEN_READONLY)) {
        // Write-ahead logging lets readers run beside the single writer, and
        // with it synchronous=NORMAL syncs at checkpoints rather than at
        // every commit: a crash of the process or the machine never corrupts
        // the file, only a power loss can drop the last commits. A full sync
        // per insert would cost every inspected request a disk flush.
        auto rows = conn->query("PRAGMA journal_mode = WAL", {});
        if (!rows) return fail(std::move(rows.error()));
        if (auto r = conn->execute("PRAGMA synchronous = NORMAL", {}); !r) return fail(std::move(r.error()));
    }
    return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace nimbrel::storage::detail
