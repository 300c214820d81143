#pragma once
// One writer connection of the store (SQLite has one; PostgreSQL, which
// takes several transactions at once, has a few). Inserts that arrive while
// a write is under way queue up and are written together by the next one, in
// one transaction, so a burst of requests costs one commit instead of one
// each and writers never wait on the database lock. Other writes (retention)
// run as jobs on the same connection, between batches. Whoever finds work
// queued and no writer running becomes the writer: a task on the runtime's
// serial thread (SQLite) or blocking pool (PostgreSQL) for awaitable callers,
// or the waiting thread itself for blocking ones.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nimbrel/storage/database.hpp"

namespace nimbrel::storage::detail {

// One audit_events row, its texts ready to bind.
struct AuditRow {
    std::string id, tenant, time, event_type, action, app_name, domain, user_identity, sealed;
    std::int64_t finding_count = 0;
};

struct AuditWriterOptions {
    // The SQLite write-ahead log is checkpointed and truncated when it grows
    // past this many bytes; 0 turns the check off.
    std::uint64_t wal_limit = 0;
};

class AuditWriter : public std::enable_shared_from_this<AuditWriter> {
public:
    using Done = std::move_only_function<void(Status)>;
    using Job = std::move_only_function<Status(Connection&)>;

    AuditWriter(std::shared_ptr<Pool> pool, bool postgres, AuditWriterOptions options)
        : pool_(std::move(pool)), postgres_(postgres), options_(options) {}

    // Queues the row; once it is committed or has failed, `done` runs on
    // `target`. The SQLite writer runs on `serial` (one thread, so SQLite's
    // pages stay in that core's caches), a PostgreSQL writer on `pool`, and
    // checkpoints on `pool`. The rows of one batch that share a target are
    // handed over together, so a batch wakes each waiting thread once rather
    // than once per row.
    void insert_async(AuditRow row, boost::asio::thread_pool& pool, boost::asio::thread_pool& serial,
                      boost::asio::any_io_executor target, Done done);
    // The same, waiting on the calling thread (which may do the writing).
    Status insert_blocking(AuditRow row);
    // Rows queued, plus one while a batch is being written.
    std::size_t backlog() const;
    // Runs `job` alone on the writer connection, outside any batch.
    Status run_blocking(Job job);

    // Largest number of rows in one transaction.
    static constexpr std::size_t kMaxBatch = 256;
    // PostgreSQL takes a batch as one multi-row INSERT of at most this many
    // rows (each size is a prepared statement of its own).
    static constexpr std::size_t kMaxPgRows = 64;
    // Frames added to the SQLite log before a checkpoint is started (what
    // SQLite's own automatic checkpoint uses).
    static constexpr int kCheckpointFrames = 1000;

private:
    struct Item {
        std::optional<AuditRow> row;
        Job job;
        Done done;
        boost::asio::thread_pool* pool = nullptr;            // an awaitable caller's blocking pool
        boost::asio::thread_pool* turns = nullptr;           // where its writer runs
        std::optional<boost::asio::any_io_executor> target;  // where `done` must run; else the writer's thread
    };
    enum class State { Idle, Scheduled, Running };

    bool enqueue(Item item);  // true when the caller must see the writer started
    void run_scheduled();
    Status wait_for(std::shared_ptr<std::optional<Status>> slot);
    // Writes until the queue is empty, or until `stop` says so.
    void write_queued(const std::function<bool()>& stop);
    void write_batch(std::deque<Item>& batch);
    Status write_rows_in_one(std::span<Item> rows);
    Status write_one(const AuditRow& row);
    // Hands each item its result: on the writer's thread, or on the item's
    // target, one function per target. With `relay` the writer posts only
    // to the first target, which posts to the others: waking a sleeping
    // thread costs its waker a system call, here tens of microseconds, and
    // the SQLite writer's time is every waiting insert's. A PostgreSQL
    // writer mostly waits on the server, and the extra hop only slows its
    // callers (22.0k against 18.8k–20.4k requests/s).
    static void finish(std::span<Item> items, std::vector<Status> results, bool relay);
    Result<Connection*> connection();
    // Starts a checkpoint elsewhere when the log has grown enough: on the
    // pool when there is one, else on this thread.
    void after_commit(boost::asio::thread_pool* pool);
    void checkpoint();
    void hand_off_locked();

    std::shared_ptr<Pool> pool_;
    bool postgres_;
    AuditWriterOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    State state_ = State::Idle;

    // Touched only by the thread that is the writer.
    std::optional<Pool::Lease> lease_;
    std::map<std::size_t, std::string> pg_statements_;
    std::string wal_path_;  // set before the first checkpoint starts, then fixed
    int last_frames_ = 0;
    int next_checkpoint_frames_ = kCheckpointFrames;
    int catch_up_frames_ = 0;
    unsigned commits_ = 0;
    std::uint64_t frame_bytes_ = 4096 + 24;
    std::atomic<bool> checkpointing_{false};
    // Set when a checkpoint elsewhere has copied the log: the writer copies
    // what was added meanwhile after its next commit.
    std::atomic<bool> catch_up_{false};
    std::atomic<bool> log_pinned_{false};
    std::atomic<int> copied_frames_{-1};  // how far that checkpoint copied
    std::atomic<std::uint64_t> wal_next_check_{0};
};

}  // namespace nimbrel::storage::detail
