#include "audit_writer.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "drivers.hpp"

namespace nimbrel::storage::detail {

namespace {

constexpr std::string_view kColumns =
    "INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, "
    "user_identity, findings_encrypted, finding_count) VALUES ";
constexpr std::string_view kInsertSqlite =
    "INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, "
    "user_identity, findings_encrypted, finding_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertPostgres =
    "INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, "
    "user_identity, findings_encrypted, finding_count) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
constexpr std::size_t kColumnCount = 10;

void add_params(std::vector<SqlParam>& out, const AuditRow& r) {
    out.insert(out.end(), {SqlParam(std::string_view(r.id)), SqlParam(std::string_view(r.tenant)),
                           SqlParam(std::string_view(r.time)), SqlParam(std::string_view(r.event_type)),
                           SqlParam(std::string_view(r.action)), SqlParam(std::string_view(r.app_name)),
                           SqlParam(std::string_view(r.domain)), SqlParam(std::string_view(r.user_identity)),
                           SqlParam(std::string_view(r.sealed)), SqlParam(r.finding_count)});
}

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

Status checkpoint_sqlite_wal(Connection& conn) {
    // A checkpoint that has to wait for a long reader would hold up every
    // queued insert behind it; give up quickly instead and try again later.
    sqlite_set_busy_wait(conn, kSqliteCheckpointWaitMs);
    auto r = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite_set_busy_wait(conn, kSqliteBusyTimeoutMs);
    if (!r) return fail(std::move(r.error()));
    return {};
}

bool AuditWriter::enqueue(Item item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    if (state_ != State::Idle) return false;
    state_ = State::Scheduled;
    return true;
}

void AuditWriter::insert_async(AuditRow row, boost::asio::thread_pool& pool, boost::asio::thread_pool& serial,
                               boost::asio::any_io_executor target, Done done) {
    Item item;
    item.row = std::move(row);
    item.done = std::move(done);
    item.pool = &pool;
    // PostgreSQL writers wait on the network and run side by side; SQLite
    // has one writer, which keeps to one thread.
    item.turns = postgres_ ? &pool : &serial;
    item.target = std::move(target);
    boost::asio::thread_pool& turns = *item.turns;
    if (enqueue(std::move(item))) boost::asio::post(turns, [self = shared_from_this()] { self->run_scheduled(); });
}

std::size_t AuditWriter::backlog() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (state_ == State::Running ? 1 : 0);
}

void AuditWriter::run_scheduled() {
    {
        std::lock_guard lock(mutex_);
        // A waiting blocking caller may have taken the turn already.
        if (state_ != State::Scheduled) return;
        state_ = State::Running;
    }
    write_queued({});
}

Status AuditWriter::insert_blocking(AuditRow row) {
    auto slot = std::make_shared<std::optional<Status>>();
    Item item;
    item.row = std::move(row);
    item.done = [this, slot](Status st) {
        std::lock_guard lock(mutex_);
        *slot = std::move(st);
        changed_.notify_all();
    };
    enqueue(std::move(item));
    return wait_for(slot);
}

Status AuditWriter::run_blocking(Job job) {
    auto slot = std::make_shared<std::optional<Status>>();
    Item item;
    item.job = std::move(job);
    item.done = [this, slot](Status st) {
        std::lock_guard lock(mutex_);
        *slot = std::move(st);
        changed_.notify_all();
    };
    enqueue(std::move(item));
    return wait_for(slot);
}

Status AuditWriter::wait_for(std::shared_ptr<std::optional<Status>> slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (*slot) return std::move(**slot);
        if (state_ == State::Scheduled) {
            // Nobody is writing: this thread writes, until its own item is done.
            state_ = State::Running;
            lock.unlock();
            write_queued([&slot] { return slot->has_value(); });
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
}

void AuditWriter::hand_off_locked() {
    // The rest belongs to others: wake any blocking waiter, and start a
    // writer on the pool of the first awaitable caller, whichever comes first.
    state_ = State::Scheduled;
    changed_.notify_all();
    for (auto& item : queue_)
        if (item.turns) {
            boost::asio::post(*item.turns, [self = shared_from_this()] { self->run_scheduled(); });
            break;
        }
}

void AuditWriter::write_queued(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            state_ = State::Idle;
            changed_.notify_all();
            return;
        }
        if (stop && stop()) {
            hand_off_locked();
            return;
        }
        std::deque<Item> batch;
        const std::size_t max_rows = postgres_ ? kMaxPgRows : kMaxBatch;
        if (!queue_.front().row) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        } else {
            while (!queue_.empty() && queue_.front().row && batch.size() < max_rows) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        lock.unlock();
        write_batch(batch);
        batch.clear();
        lock.lock();
    }
}

Result<Connection*> AuditWriter::connection() {
    if (lease_ && !(*lease_)->healthy()) lease_.reset();
    if (!lease_) {
        auto lease = pool_->acquire();
        if (!lease) return fail(std::move(lease.error()));
        lease_.emplace(std::move(*lease));
        if (!postgres_) {
            sqlite_take_over_checkpoints(**lease_);
            // The rows' random ids spread inserts over the whole primary-key
            // index; keep more of it in memory than the default 2 MB.
            (void)(*lease_)->execute("PRAGMA cache_size = -16384");
            // When the log starts over it is cut back to this size.
            if (options_.wal_limit > 0) {
                (void)(*lease_)->execute(fmt::format("PRAGMA journal_size_limit = {}", options_.wal_limit));
                // The writer copies the rest of the log once it holds three
                // quarters of the limit, so it starts over before the file
                // passes it (a batch adds a few hundred frames at most).
                auto page = (*lease_)->query("PRAGMA page_size");
                const std::int64_t size =
                    page && !page->empty() ? page->front().int64("page_size").value_or(4096) : 4096;
                frame_bytes_ = static_cast<std::uint64_t>(24 + size);  // frame header and page
                catch_up_frames_ =
                    static_cast<int>(std::max<std::uint64_t>(1, options_.wal_limit / 4 * 3 / frame_bytes_));
            }
        }
    }
    return &**lease_;
}

void AuditWriter::write_batch(std::deque<Item>& batch) {
    if (!batch.front().row) {
        Item& item = batch.front();
        auto conn = connection();
        Status st = conn ? item.job(**conn) : Status(fail(std::move(conn.error())));
        after_commit(item.pool);
        item.done(std::move(st));
        return;
    }
    std::vector<Item> rows(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    boost::asio::thread_pool* pool = nullptr;
    for (auto& item : rows)
        if (item.pool) pool = item.pool;
    // The callers hear of their commit first: what follows it (copying the
    // log) is none of their business.
    if (rows.size() > 1 && write_rows_in_one(rows)) {
        finish(rows, std::vector<Status>(rows.size()), !postgres_);
        after_commit(pool);
        return;
    }
    // One at a time: a row the database refuses fails only its own insert.
    std::vector<Status> results;
    results.reserve(rows.size());
    for (auto& item : rows) results.push_back(write_one(*item.row));
    finish(rows, std::move(results), !postgres_);
    after_commit(pool);
}

void AuditWriter::finish(std::span<Item> items, std::vector<Status> results, bool relay) {
    struct Group {
        boost::asio::any_io_executor target;
        std::vector<std::pair<Done, Status>> members;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (!item.target) {
            item.done(std::move(results[i]));
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.target == *item.target; });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{std::move(*item.target), {}});
        g->members.emplace_back(std::move(item.done), std::move(results[i]));
    }
    if (groups.empty()) return;
    auto run = [](std::vector<std::pair<Done, Status>>& members) {
        for (auto& [done, st] : members) done(std::move(st));
    };
    if (!relay) {
        for (auto& g : groups)
            boost::asio::post(g.target, [members = std::move(g.members), run]() mutable { run(members); });
        return;
    }
    boost::asio::any_io_executor first = groups.front().target;
    boost::asio::post(first, [groups = std::move(groups), run]() mutable {
        for (std::size_t i = 1; i < groups.size(); ++i)
            boost::asio::post(groups[i].target,
                              [members = std::move(groups[i].members), run]() mutable { run(members); });
        run(groups.front().members);
    });
}

Status AuditWriter::write_one(const AuditRow& row) {
    auto conn = connection();
    if (!conn) return fail(std::move(conn.error()).context("inserting audit event"));
    std::vector<SqlParam> params;
    params.reserve(kColumnCount);
    add_params(params, row);
    auto r = (*conn)->execute(postgres_ ? kInsertPostgres : kInsertSqlite, params);
    if (!r) return fail(std::move(r.error()).context("inserting audit event"));
    return {};
}

Status AuditWriter::write_rows_in_one(std::span<Item> rows) {
    auto conn = connection();
    if (!conn) return fail(std::move(conn.error()));
    Connection& c = **conn;
    std::vector<SqlParam> params;
    if (postgres_) {
        // One multi-row statement: atomic on its own, one round trip.
        auto& sql = pg_statements_[rows.size()];
        if (sql.empty()) {
            sql = kColumns;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                sql += r ? ", (" : "(";
                for (std::size_t c = 0; c < kColumnCount; ++c)
                    sql += fmt::format("{}${}", c ? ", " : "", r * kColumnCount + c + 1);
                sql += ')';
            }
        }
        params.reserve(rows.size() * kColumnCount);
        for (auto& item : rows) add_params(params, *item.row);
        auto r = c.execute(sql, params);
        if (!r) return fail(std::move(r.error()));
        return {};
    }
    if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return fail(std::move(r.error()));
    params.reserve(kColumnCount);
    for (auto& item : rows) {
        params.clear();
        add_params(params, *item.row);
        if (auto r = c.execute(kInsertSqlite, params); !r) {
            (void)c.execute("ROLLBACK");
            return fail(std::move(r.error()));
        }
    }
    if (auto r = c.execute("COMMIT"); !r) {
        (void)c.execute("ROLLBACK");
        return fail(std::move(r.error()));
    }
    return {};
}

void AuditWriter::after_commit(boost::asio::thread_pool* pool) {
    if (postgres_ || !lease_) return;
    Connection& c = **lease_;
    if (wal_path_.empty()) {
        auto rows = c.query("SELECT file FROM pragma_database_list WHERE name = 'main'");
        if (!rows || rows->empty()) return;
        auto file = rows->front().text("file");
        if (!file || file->empty()) return;
        wal_path_ = *file + "-wal";
    }
    const int frames = sqlite_wal_frames(c);
    if (frames < last_frames_) next_checkpoint_frames_ = kCheckpointFrames;  // the log started over
    last_frames_ = frames;
    // Nothing was added since the last checkpoint copied the log: it
    // starts over by itself.
    if (catch_up_.load() && frames <= copied_frames_.load()) catch_up_ = false;
    if (catch_up_.load() && frames >= catch_up_frames_ && !checkpointing_.load()) {
        // A checkpoint elsewhere never reaches the end of a log that is
        // appended to meanwhile, and only a log copied to its end starts
        // over, so it would grow until the truncating checkpoint (which
        // holds every insert up for two file syncs). Copying the frames
        // added since, here between transactions, is short; the next commit
        // then writes the log from its start again.
        catch_up_ = false;
        auto r = c.query("PRAGMA wal_checkpoint(PASSIVE)");
        // Readers on older snapshots can keep part of the log from being
        // copied; then only the truncating checkpoint can bound it.
        log_pinned_ =
            !r || r->empty() || r->front().int64("checkpointed").value_or(-1) < r->front().int64("log").value_or(0);
        return;
    }
    bool due = frames >= next_checkpoint_frames_;
    // The log holds at least its frames; its size on disk can be larger only
    // while readers hold part of it back, so the file itself is looked at
    // every 16th commit, keeping a system call off most of them.
    if (!due && options_.wal_limit > 0) {
        const std::uint64_t floor = std::max(options_.wal_limit, wal_next_check_.load());
        due = static_cast<std::uint64_t>(frames) * frame_bytes_ > floor ||
              (++commits_ % 16 == 0 && file_size_or_zero(wal_path_) > floor);
    }
    if (!due || checkpointing_.exchange(true)) return;
    next_checkpoint_frames_ = frames + kCheckpointFrames;
    auto task = [self = shared_from_this()] { self->checkpoint(); };
    if (pool)
        boost::asio::post(*pool, std::move(task));
    else
        task();
}

void AuditWriter::checkpoint() {
    // On a connection of its own: copying pages and syncing the file never
    // holds up the writer, which goes on appending to the log meanwhile.
    if (auto lease = pool_->acquire()) {
        auto r = (*lease)->query("PRAGMA wal_checkpoint(PASSIVE)");
        copied_frames_ = r && !r->empty() ? static_cast<int>(r->front().int64("checkpointed").value_or(-1)) : -1;
        catch_up_ = true;
        if (options_.wal_limit > 0 && log_pinned_ && file_size_or_zero(wal_path_) > options_.wal_limit) {
            (void)checkpoint_sqlite_wal(**lease);
            // Readers still on older snapshots keep the log; wait for it to
            // grow by another limit before trying again.
            const std::uint64_t left = file_size_or_zero(wal_path_);
            wal_next_check_ = left > options_.wal_limit ? left + options_.wal_limit : 0;
        }
    }
    checkpointing_ = false;
}

}  // namespace nimbrel::storage::detail
