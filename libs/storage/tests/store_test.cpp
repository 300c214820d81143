// The audit store on both engines: one parameterised fixture, so every case
// runs on SQLite and (when NIMBREL_TEST_PG_URL is set) on PostgreSQL.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_store.hpp"
#include "nimbrel/storage/audit_time.hpp"
#include "nimbrel/storage/retention.hpp"
#include "test_support.hpp"

namespace nimbrel::storage {
namespace {

using namespace std::chrono;
using common::Action;
using common::Finding;
using common::FindingCategory;

constexpr std::string_view kSecret = "correct horse battery staple";
constexpr std::int64_t kBase = 1'772'600'767;  // 2026-03-04T05:06:07Z

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

AuditEvent event_at(SystemTime t, std::vector<Finding> findings = {}, Action action = Action::Block) {
    auto e = new_audit_event("request", action, "api.example.com", std::move(findings), [t] { return t; });
    EXPECT_TRUE(e);
    return *e;
}

std::vector<Finding> two_findings() {
    return {
        Finding{FindingCategory::Secret, "AWS_ACCESS_KEY", "AKIAIOSFODNN7EXAMPLE", "CRITICAL", "[REDACTED_AWS_KEY]"},
        Finding{FindingCategory::Toxicity, "INSULT", "you \"fool\"\n", "LOW", std::nullopt}};
}

// One writer: inserts its events one after another through the awaitable path.
boost::asio::awaitable<void> write_all(AuditStore* store, const std::vector<AuditEvent>* batch,
                                       std::atomic<int>* failures) {
    for (const auto& e : *batch) {
        auto st = co_await store->insert("tenant", e);
        if (!st) ++*failures;
    }
}

class StoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres) {
            auto server = testing::pg_server_url();
            if (!server) GTEST_SKIP() << "NIMBREL_TEST_PG_URL is not set: no PostgreSQL test server";
            pg_ = std::make_unique<testing::PgDatabase>(*server);
            ASSERT_EQ(pg_->error(), "");
            location_ = pg_->url();
        } else {
            dir_ = std::make_unique<testing::TempDir>();
            location_ = dir_->file("audit.db");
        }
    }

    std::shared_ptr<AuditStore> open(std::string_view secret = kSecret, AuditStoreOptions options = {}) {
        auto s = AuditStore::open_blocking(location_, std::string(secret), options);
        EXPECT_TRUE(s) << s.error().full_text();
        return s ? *s : nullptr;
    }

    bool pg() const { return GetParam() == Engine::Postgres; }
    // The statement in this engine's placeholder style.
    std::string_view sql(std::string_view sqlite, std::string_view postgres) const { return pg() ? postgres : sqlite; }

    std::string stored(AuditStore& s, const std::string& id, std::string_view column) {
        auto rows =
            s.pool().query(fmt::format("SELECT {} AS v FROM audit_events WHERE id = {}", column, pg() ? "$1" : "?"),
                           {std::string_view(id)});
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows->front().text("v").value_or("");
    }

    void set_column(AuditStore& s, const std::string& id, std::string_view column, std::string_view value) {
        auto r = s.pool().execute(
            fmt::format("UPDATE audit_events SET {} = {} WHERE id = {}", column, pg() ? "$1" : "?", pg() ? "$2" : "?"),
            {value, std::string_view(id)});
        ASSERT_TRUE(r) << r.error().full_text();
    }

    std::int64_t count(AuditStore& s, std::string_view tenant) {
        auto rows = s.pool().query(sql("SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = ?",
                                       "SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = $1"),
                                   {tenant});
        return rows ? rows->front().int64("n").value_or(-1) : -1;
    }

    std::unique_ptr<testing::TempDir> dir_;
    std::unique_ptr<testing::PgDatabase> pg_;
    std::string location_;
};

TEST_P(StoreTest, OpensTwiceOnTheSameDatabase) {
    auto first = open();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->is_postgres(), pg());
    auto e = event_at(at(kBase));
    ASSERT_TRUE(first->insert_blocking("t", e));
    auto second = open();
    ASSERT_TRUE(second);
    auto events = second->query_events_blocking("t", at(kBase - 1), at(kBase + 1));
    ASSERT_TRUE(events) << events.error().full_text();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front(), e);
}

TEST_P(StoreTest, AwaitableOperationsGiveTheBlockingResults) {
    auto rt = runtime::Runtime::create(1, 2);
    ASSERT_TRUE(rt);
    auto opened = (*rt)->block_on(AuditStore::open(location_, std::string(kSecret)));
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto store = *opened;
    if (!pg()) {
        // Every SQLite connection of the store overwrites deleted content.
        auto lease = store->pool().acquire();
        ASSERT_TRUE(lease);
        EXPECT_EQ(*(*lease)->query("PRAGMA secure_delete")->front().int64("secure_delete"), 1);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*rt)->block_on(store->insert("t", event_at(at(kBase + i)))));
    EXPECT_EQ(*(*rt)->block_on(store->purge_older_than(at(kBase + 1))), 1u);
    EXPECT_EQ(*(*rt)->block_on(store->enforce_max_events("t", 1)), 2);
    auto left = (*rt)->block_on(store->query_events("t", at(kBase), at(kBase + 3)));
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().timestamp, at(kBase + 3));
    auto bad = (*rt)->block_on(AuditStore::open(pg() ? "postgres://127.0.0.1:1/x" : "/nonexistent/dir/a.db", "s"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("opening database at "));
}

TEST_P(StoreTest, OldTableWithoutSyncedGainsTheColumn) {
    install_database_drivers();
    auto pool = Pool::connect(pg() ? location_ : sqlite_url_from_path(location_));
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->execute(
        "CREATE TABLE audit_events (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, timestamp TEXT NOT NULL, "
        "event_type TEXT NOT NULL, action_taken TEXT NOT NULL, app_name TEXT NOT NULL, domain TEXT NOT NULL, "
        "user_identity TEXT NOT NULL, findings_encrypted TEXT NOT NULL, finding_count INTEGER NOT NULL)"));
    const std::string sealed = *encrypt_findings("[]", kSecret);
    ASSERT_TRUE(
        (*pool)->execute(sql("INSERT INTO audit_events VALUES ('6f1c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f', 't', "
                             "'2026-03-04T05:06:07+00:00', 'mcp', 'Audit', 'unknown', 'tool', 'unknown', ?, 0)",
                             "INSERT INTO audit_events VALUES ('6f1c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f', 't', "
                             "'2026-03-04T05:06:07+00:00', 'mcp', 'Audit', 'unknown', 'tool', 'unknown', $1, 0)"),
                         {std::string_view(sealed)}));
    pool->reset();

    auto store = open();
    ASSERT_TRUE(store);
    auto synced = store->pool().query("SELECT synced FROM audit_events");
    ASSERT_TRUE(synced) << synced.error().full_text();
    ASSERT_EQ(synced->size(), 1u);
    EXPECT_EQ(*synced->front().int64("synced"), 0);
    auto events = store->query_events_blocking("t", at(kBase), at(kBase));
    ASSERT_TRUE(events) << events.error().full_text();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().action_taken, Action::Audit);
    EXPECT_EQ(events->front().event_type, "mcp");
    // New rows get the default as well.
    ASSERT_TRUE(store->insert_blocking("t", event_at(at(kBase + 5))));
    EXPECT_EQ(*store->pool().query("SELECT SUM(synced) AS s FROM audit_events")->front().int64("s"), 0);
}

TEST_P(StoreTest, InsertsAndQueriesByTenantAndInclusiveRangeNewestFirst) {
    auto store = open();
    ASSERT_TRUE(store);
    auto a = event_at(at(kBase), two_findings());
    auto b = event_at(at(kBase + 10, 120'000'000), {}, Action::Allow);
    auto c = event_at(at(kBase + 20), two_findings(), Action::RequireApproval);
    auto other = event_at(at(kBase + 10));
    for (auto* e : {&a, &b, &c}) ASSERT_TRUE(store->insert_blocking("tenant-a", *e));
    ASSERT_TRUE(store->insert_blocking("tenant-b", other));

    auto all = store->query_events_blocking("tenant-a", at(kBase), at(kBase + 20));
    ASSERT_TRUE(all) << all.error().full_text();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0], c);
    EXPECT_EQ((*all)[1], b);
    EXPECT_EQ((*all)[2], a);

    // Row form: plain columns, the count, and the sealed findings.
    const std::string id = b.id.to_string();
    EXPECT_EQ(stored(*store, id, "tenant_id"), "tenant-a");
    EXPECT_EQ(stored(*store, id, "timestamp"), "2026-03-04T05:06:17.120+00:00");
    EXPECT_EQ(stored(*store, id, "action_taken"), "Allow");
    EXPECT_EQ(stored(*store, id, "findings_encrypted").size(), 40u);  // "[]" sealed: 12 + 2 + 16 bytes
    EXPECT_EQ(*decrypt_findings(stored(*store, a.id.to_string(), "findings_encrypted"), kSecret),
              common::findings_to_json(a.findings));
    auto counts = store->pool().query(sql("SELECT finding_count FROM audit_events WHERE id = ?",
                                          "SELECT finding_count FROM audit_events WHERE id = $1"),
                                      {a.id.to_string()});
    EXPECT_EQ(*counts->front().int64("finding_count"), 2);

    // Same findings, same secret: fresh nonces, different texts.
    EXPECT_NE(stored(*store, a.id.to_string(), "findings_encrypted"),
              stored(*store, c.id.to_string(), "findings_encrypted"));

    struct Range {
        SystemTime lo, hi;
        std::size_t n;
    } ranges[] = {
        {at(kBase + 10, 120'000'000), at(kBase + 10, 120'000'000), 1},  // equal bounds on an event
        {at(kBase + 10, 120'000'001), at(kBase + 20), 1},
        {at(kBase + 1), at(kBase + 10, 119'999'999), 0},
        {at(kBase + 20), at(kBase), 0},  // inverted
    };
    for (auto& r : ranges) {
        auto got = store->query_events_blocking("tenant-a", r.lo, r.hi);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), r.n);
    }
    EXPECT_EQ(store->query_events_blocking("nobody", at(0), at(kBase * 2))->size(), 0u);
}

TEST_P(StoreTest, TimeFractionsAreStoredInTheShortestExactFormAndReadBack) {
    auto store = open();
    ASSERT_TRUE(store);
    struct Case {
        std::int64_t nanos;
        std::string_view text;
    } cases[] = {{0, "2026-03-04T05:06:07+00:00"},
                 {120'000'000, "2026-03-04T05:06:07.120+00:00"},
                 {1'000, "2026-03-04T05:06:07.000001+00:00"},
                 {100, "2026-03-04T05:06:07.000000100+00:00"}};
    std::vector<AuditEvent> events;
    for (auto& c : cases) {
        events.push_back(event_at(at(kBase, c.nanos)));
        ASSERT_TRUE(store->insert_blocking("t", events.back()));
        EXPECT_EQ(stored(*store, events.back().id.to_string(), "timestamp"), c.text);
    }
    auto got = store->query_events_blocking("t", at(kBase), at(kBase, 120'000'000));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4u);
    // Newest first: 120 ms, 1 µs, 100 ns, whole second.
    EXPECT_EQ((*got)[0], events[1]);
    EXPECT_EQ((*got)[1], events[2]);
    EXPECT_EQ((*got)[2], events[3]);
    EXPECT_EQ((*got)[3], events[0]);
}

TEST_P(StoreTest, TamperedRowsAndTheWrongSecretFailTheQuery) {
    auto store = open();
    ASSERT_TRUE(store);
    auto e = event_at(at(kBase), two_findings());
    ASSERT_TRUE(store->insert_blocking("t", e));
    const std::string id = e.id.to_string();
    const std::string original = stored(*store, id, "findings_encrypted");
    const auto bytes = *crypto::base64_decode(original);

    const std::string kTampered = "decryption failed — wrong secret, or the row was tampered with";
    struct Case {
        std::string name, value, error;
    };
    auto flip = [&](std::size_t at) {
        auto b = bytes;
        b[at] ^= 0x01;
        return crypto::base64_encode(b);
    };
    std::vector<Case> cases = {
        {"nonce", flip(0), kTampered},
        {"ciphertext", flip(12), kTampered},
        {"tag", flip(bytes.size() - 1), kTampered},
        {"tag cut short", crypto::base64_encode(crypto::ByteView(bytes.data(), 12 + 15)), kTampered},
        {"shorter than a nonce", "AAAAAAAAAAAA", "encrypted blob is shorter than one nonce — corrupted?"},
    };
    for (auto& c : cases) {
        set_column(*store, id, "findings_encrypted", c.value);
        auto got = store->query_events_blocking("t", at(kBase), at(kBase));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    set_column(*store, id, "findings_encrypted", "not base64!");
    auto bad64 = store->query_events_blocking("t", at(kBase), at(kBase));
    ASSERT_FALSE(bad64);
    EXPECT_EQ(bad64.error().message(), crypto::base64_decode("not base64!").error().message());

    set_column(*store, id, "findings_encrypted", original);
    ASSERT_TRUE(store->query_events_blocking("t", at(kBase), at(kBase)));
    auto wrong = open("another secret");
    ASSERT_TRUE(wrong);
    auto got = wrong->query_events_blocking("t", at(kBase), at(kBase));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kTampered);
    // A range that does not cover the row is unaffected.
    EXPECT_TRUE(wrong->query_events_blocking("t", at(kBase + 1), at(kBase + 2)));
}

TEST_P(StoreTest, RowWithAnUnknownActionFailsTheQuery) {
    auto store = open();
    ASSERT_TRUE(store);
    auto e = event_at(at(kBase));
    ASSERT_TRUE(store->insert_blocking("t", e));
    ASSERT_TRUE(store->insert_blocking("t", event_at(at(kBase + 1))));
    set_column(*store, e.id.to_string(), "action_taken", "block");
    auto got = store->query_events_blocking("t", at(kBase), at(kBase + 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "unknown action in database: block");
    EXPECT_EQ(store->query_events_blocking("t", at(kBase + 1), at(kBase + 1))->size(), 1u);
}

TEST_P(StoreTest, FiveWritersLoseNothing) {
    auto store = open();
    ASSERT_TRUE(store);
    auto rt = runtime::Runtime::create(2, 5);
    ASSERT_TRUE(rt);
    constexpr int kWriters = 5, kEach = 1000;
    std::atomic<int> failures{0};
    std::set<std::string> ids;
    std::vector<std::vector<AuditEvent>> batches(kWriters);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) {
            batches[w].push_back(event_at(at(kBase + i, w * 1000), i % 3 ? std::vector<Finding>{} : two_findings()));
            ids.insert(batches[w].back().id.to_string());
        }
    std::vector<std::future<void>> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(boost::asio::co_spawn((*rt)->executor(), write_all(store.get(), &batches[w], &failures),
                                                boost::asio::use_future));
    for (auto& f : writers) f.get();
    EXPECT_EQ(failures.load(), 0);
    auto got = (*rt)->block_on(store->query_events("tenant", at(0), at(kBase * 2)));
    ASSERT_TRUE(got) << got.error().full_text();
    ASSERT_EQ(got->size(), ids.size());
    std::set<std::string> seen;
    for (auto& e : *got) seen.insert(e.id.to_string());
    EXPECT_EQ(seen, ids);
}

// Inserts that queue up while the writer waits go out together, and a row the
// database refuses fails only its own insert, not its batch.
TEST_P(StoreTest, QueuedInsertsShareATransactionAndABadRowFailsAlone) {
    auto store = open();
    ASSERT_TRUE(store);
    auto rt = runtime::Runtime::create(2, 4);
    ASSERT_TRUE(rt);
    if (pg()) {
        // Records the transaction and the connection of every inserted row.
        for (const char* q : {"CREATE TABLE seen_tx (tx BIGINT NOT NULL, pid INT NOT NULL)",
                              "CREATE FUNCTION note_tx() RETURNS trigger AS $$ BEGIN INSERT INTO seen_tx "
                              "VALUES (txid_current(), pg_backend_pid()); RETURN NEW; END $$ LANGUAGE plpgsql",
                              "CREATE TRIGGER note_tx AFTER INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION "
                              "note_tx()"})
            ASSERT_TRUE(store->pool().execute(q));
    }
    const AuditEvent existing = event_at(at(kBase - 1));
    ASSERT_TRUE(store->insert_blocking("t", existing));

    struct Round {
        std::string name;
        int rows;
        int duplicate_at;  // -1: none
    };
    int stored = 1;
    for (const Round& round : {Round{"all good", 30, -1}, Round{"one duplicate id", 30, 17}}) {
        SCOPED_TRACE(round.name);
        {
            // Holds the write lock so the inserts queue behind the first one.
            auto blocker = store->pool().acquire();
            ASSERT_TRUE(blocker);
            ASSERT_TRUE((*blocker)->execute(pg() ? "BEGIN" : "BEGIN IMMEDIATE"));
            if (pg()) {
                ASSERT_TRUE((*blocker)->execute("LOCK TABLE audit_events IN EXCLUSIVE MODE"));
            }
            std::vector<std::future<Status>> inserts;
            for (int i = 0; i < round.rows; ++i) {
                AuditEvent e = i == round.duplicate_at ? existing : event_at(at(kBase + stored + i));
                inserts.push_back(boost::asio::co_spawn((*rt)->executor(), store->insert("t", std::move(e)),
                                                        boost::asio::use_future));
            }
            std::this_thread::sleep_for(milliseconds(100));
            ASSERT_TRUE((*blocker)->execute("COMMIT"));
            for (int i = 0; i < round.rows; ++i) {
                Status st = inserts[i].get();
                if (i == round.duplicate_at) {
                    ASSERT_FALSE(st);
                    EXPECT_EQ(st.error().message(), "inserting audit event");
                } else {
                    EXPECT_TRUE(st) << i << ": " << st.error().full_text();
                }
            }
        }
        stored += round.rows - (round.duplicate_at >= 0 ? 1 : 0);
        EXPECT_EQ(count(*store, "t"), stored);
        if (pg() && round.duplicate_at < 0) {
            auto tx =
                store->pool().query("SELECT COUNT(DISTINCT tx) AS n, COUNT(DISTINCT pid) AS writers FROM seen_tx");
            ASSERT_TRUE(tx);
            // The row inserted first; then on each writer connection the
            // first insert, which was waiting for the lock, and the rest
            // together. The queued inserts went to every writer.
            const auto writers = static_cast<std::int64_t>(AuditStore::kPostgresWriters);
            EXPECT_LE(tx->front().int64("n").value_or(99), 1 + 2 * writers);
            EXPECT_EQ(tx->front().int64("writers").value_or(0), writers);
        }
    }
}

// Inserts awaited on several connection threads that commit in one batch each
// resume on the thread that awaited it.
TEST_P(StoreTest, InsertsCommittedTogetherResumeEachOnItsOwnThread) {
    auto store = open();
    ASSERT_TRUE(store);
    auto rt = runtime::Runtime::create(4, 4);
    ASSERT_TRUE(rt);
    constexpr int kInserts = 24;
    auto insert_here = [](AuditStore* s, AuditEvent e) -> boost::asio::awaitable<bool> {
        const auto before = std::this_thread::get_id();
        Status st = co_await s->insert("t", std::move(e));
        co_return st.has_value() && std::this_thread::get_id() == before;
    };
    std::vector<std::future<bool>> inserts;
    {
        auto blocker = store->pool().acquire();
        ASSERT_TRUE(blocker);
        ASSERT_TRUE((*blocker)->execute(pg() ? "BEGIN" : "BEGIN IMMEDIATE"));
        if (pg()) {
            ASSERT_TRUE((*blocker)->execute("LOCK TABLE audit_events IN EXCLUSIVE MODE"));
        }
        for (int i = 0; i < kInserts; ++i)
            inserts.push_back(boost::asio::co_spawn(runtime::connection_executor((*rt)->executor()),
                                                    insert_here(store.get(), event_at(at(kBase + i))),
                                                    boost::asio::use_future));
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_TRUE((*blocker)->execute("COMMIT"));
    }
    for (int i = 0; i < kInserts; ++i) EXPECT_TRUE(inserts[i].get()) << i;
    EXPECT_EQ(count(*store, "t"), kInserts);
}

// The write-ahead log stays near its limit however many rows go in, and
// retention folds it back into the database.
TEST_P(StoreTest, TheSqliteWriteAheadLogStaysSmall) {
    if (pg()) {
        GTEST_SKIP() << "SQLite only";
    }
    constexpr std::uint64_t kLimit = 256 << 10;
    auto store = open(kSecret, AuditStoreOptions{.wal_limit = kLimit});
    ASSERT_TRUE(store);
    const std::string wal = location_ + "-wal";
    auto wal_size = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(wal, ec);
        return ec ? std::uint64_t{0} : std::uint64_t{n};
    };
    std::uint64_t largest = 0;
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(store->insert_blocking("t", event_at(at(kBase + i), two_findings())));
        largest = std::max(largest, wal_size());
    }
    // One commit past the limit at most (without the check it reaches the
    // automatic checkpoint's 4 MB and stays there).
    EXPECT_LE(largest, kLimit + (64 << 10));
    // The log may have just been truncated for passing its limit; a few more
    // rows put frames back in it, so the retention run has something to cut.
    int rows = 600;
    while (wal_size() == 0 && rows < 650) {
        ASSERT_TRUE(store->insert_blocking("t", event_at(at(kBase + rows), two_findings())));
        ++rows;
    }
    ASSERT_GT(wal_size(), 0u);
    auto out = run_retention_once(*store, "t", 100, 36500, at(kBase + rows));
    ASSERT_TRUE(out.capped);
    EXPECT_EQ(*out.capped, rows - 100);
    EXPECT_EQ(wal_size(), 0u);
    EXPECT_EQ(count(*store, "t"), 100);
}

TEST_P(StoreTest, ConnectionFailuresNameTheStepAndHideThePassword) {
    if (!pg()) {
        auto s = AuditStore::open_blocking(location_ + "/missing/dir/audit.db", "x");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "opening database at " + location_ + "/missing/dir/audit.db");
        return;
    }
    // A wrong database on the right server, with a password in the URL.
    auto server = *testing::pg_server_url();
    auto url = testing::with_database(server, "no_such_db_here");
    url.insert(url.find("://") + 3 + url.substr(url.find("://") + 3).find('@'), ":hunter2@x");
    auto s = AuditStore::open_blocking(url, "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "opening database at " + redact_database_url(url));
    EXPECT_EQ(s.error().full_text().find("hunter2"), std::string::npos) << s.error().full_text();
}

// Retention runs on both engines too: the age purge covers every tenant.
class RetentionTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        sink_ = std::make_shared<logging::CaptureSink>();
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), sink_});
    }
    void TearDown() override { logging::set_for_tests(logging::LoggerOptions{}); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& l : sink_->lines())
            if (l.find("nimbrel_service") != std::string::npos) out.push_back(l.substr(l.find("nimbrel_service")));
        return out;
    }

    std::shared_ptr<logging::CaptureSink> sink_;
};

constexpr std::int64_t kDay = 86'400;

TEST_P(RetentionTest, AgePurgeSpansTenantsAndTheCapOnlyTouchesOurs) {
    auto store = open();
    ASSERT_TRUE(store);
    const SystemTime now = at(kBase);
    for (std::string_view tenant : {"ours", "theirs"}) {
        ASSERT_TRUE(store->insert_blocking(tenant, event_at(at(kBase - 91 * kDay))));
        ASSERT_TRUE(store->insert_blocking(tenant, event_at(at(kBase - 90 * kDay - 1))));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->insert_blocking(tenant, event_at(at(kBase - 90 * kDay + i))));
    }
    auto out = run_retention_once(*store, "ours", 3, 90, now);
    ASSERT_TRUE(out.purged);
    EXPECT_EQ(*out.purged, 4u);
    ASSERT_TRUE(out.capped);
    EXPECT_EQ(*out.capped, 2);
    EXPECT_EQ(count(*store, "ours"), 3);
    EXPECT_EQ(count(*store, "theirs"), 5);
    // The cap removed the oldest: the newest three remain.
    auto left = store->query_events_blocking("ours", at(0), now);
    ASSERT_EQ(left->size(), 3u);
    EXPECT_EQ(left->back().timestamp, at(kBase - 90 * kDay + 2));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "nimbrel_service: audit retention purge removed 4 events older than 90 days",
                           "nimbrel_service: audit retention purge removed 2 events over the 3-event cap"}));

    // Nothing to do: no log lines.
    sink_->clear();
    out = run_retention_once(*store, "ours", 3, 90, now);
    EXPECT_EQ(*out.purged, 0u);
    EXPECT_EQ(*out.capped, 0);
    EXPECT_TRUE(lines().empty());
}

TEST_P(RetentionTest, AFailingPurgeStillRunsTheCapStep) {
    auto store = open();
    ASSERT_TRUE(store);
    // Deleting another tenant's rows is refused, so the age purge (which spans
    // tenants) fails as a whole while the cap step (our tenant only) works.
    const char* setup_sqlite =
        "CREATE TRIGGER refuse_theirs BEFORE DELETE ON audit_events WHEN OLD.tenant_id = 'theirs' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    const char* setup_pg[] = {
        "CREATE FUNCTION refuse_theirs() RETURNS trigger AS $$ BEGIN IF OLD.tenant_id = 'theirs' THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql",
        "CREATE TRIGGER refuse_theirs BEFORE DELETE ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_theirs()"};
    if (pg())
        for (auto* s : setup_pg) ASSERT_TRUE(store->pool().execute(s));
    else
        ASSERT_TRUE(store->pool().execute(setup_sqlite));

    ASSERT_TRUE(store->insert_blocking("theirs", event_at(at(kBase - 100 * kDay))));
    ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase - 100 * kDay))));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase + i))));
    auto out = run_retention_once(*store, "ours", 2, 90, at(kBase + 10));
    ASSERT_FALSE(out.purged);
    EXPECT_EQ(out.purged.error().message(), "purging old audit events");
    ASSERT_TRUE(out.capped) << out.capped.error().full_text();
    EXPECT_EQ(*out.capped, 3);
    EXPECT_EQ(count(*store, "ours"), 2);
    EXPECT_EQ(count(*store, "theirs"), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "nimbrel_service: audit retention purge failed: purging old audit events",
                           "nimbrel_service: audit retention purge removed 3 events over the 2-event cap"}));
}

TEST_P(RetentionTest, HugeAndNonPositivePeriodsAndCapsNeitherCrashNorOverflow) {
    auto store = open();
    ASSERT_TRUE(store);
    const SystemTime now = at(kBase);
    auto fill = [&] {
        ASSERT_TRUE(store->pool().execute("DELETE FROM audit_events"));
        ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase - 10 * kDay))));
        ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase - 1))));
        ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase + kDay / 2))));  // half a day ahead
    };
    struct Case {
        std::int64_t days;
        std::uint64_t purged;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::max(), 0},
        {106'751'991'167'300, 0},  // past the year 0000
        {0, 2},
        {-1, 3},
        {std::numeric_limits<std::int64_t>::min(), 3},
    };
    for (auto& c : cases) {
        fill();
        auto out = run_retention_once(*store, "ours", kDefaultAuditMaxEvents, c.days, now);
        ASSERT_TRUE(out.purged) << c.days;
        EXPECT_EQ(*out.purged, c.purged) << c.days;
        EXPECT_EQ(*out.capped, 0);
    }
    for (std::int64_t cap : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        fill();
        auto out = run_retention_once(*store, "ours", cap, std::numeric_limits<std::int64_t>::max(), now);
        ASSERT_TRUE(out.capped) << cap;
        EXPECT_EQ(*out.capped, 3) << cap;
        EXPECT_EQ(count(*store, "ours"), 0);
    }
    EXPECT_EQ(retention_cutoff(now, 1), "2026-03-03T05:06:07+00:00");
    EXPECT_EQ(retention_cutoff(at(kBase, 5), 0), "2026-03-04T05:06:07.000000005+00:00");
}

TEST_P(RetentionTest, TheTaskWaitsAFullIntervalBeforeEachRunAndRereadsThePeriod) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase - 100 * kDay))));
    ASSERT_TRUE(store->insert_blocking("ours", event_at(at(kBase - 10 * kDay))));
    auto rt = runtime::Runtime::create(1, 2);
    ASSERT_TRUE(rt);
    auto days = AtomicCell<std::int64_t>::create(90);
    RetentionTaskOptions opts{milliseconds(300), [] { return at(kBase); }};
    boost::asio::co_spawn((*rt)->executor(), run_audit_retention("ours", store, kDefaultAuditMaxEvents, days, opts),
                          boost::asio::detached);
    // Nothing runs at start.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(count(*store, "ours"), 2);
    // The first run purges by the period read then; the next one rereads it.
    for (int i = 0; i < 200 && count(*store, "ours") != 1; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(count(*store, "ours"), 1);
    days->store(5);
    for (int i = 0; i < 200 && count(*store, "ours") != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(count(*store, "ours"), 0);
    (*rt)->shutdown();
}

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, RetentionTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engine_name);

}  // namespace
}  // namespace nimbrel::storage
