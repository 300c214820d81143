#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "../src/drivers.hpp"
#include "nimbrel/storage/database.hpp"
#include "test_support.hpp"

namespace nimbrel::storage {
namespace {

using testing::TempDir;

std::shared_ptr<Pool> sqlite_pool(const TempDir& dir, PoolOptions opts = {}) {
    install_database_drivers();
    auto pool = Pool::connect("sqlite://" + dir.file("db.sqlite") + "?mode=rwc", std::move(opts));
    EXPECT_TRUE(pool) << pool.error().full_text();
    return pool ? *pool : nullptr;
}

TEST(Pool, UnknownSchemeAndUnopenableFileFail) {
    install_database_drivers();
    auto none = Pool::connect("mysql://localhost/x");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("mysql"), std::string::npos);

    TempDir dir;
    // mode=rw does not create the file.
    auto missing = Pool::connect("sqlite://" + dir.file("missing.db") + "?mode=rw");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("unable to open database file"), std::string::npos);
    // The containing directory is never created.
    auto no_dir = Pool::connect("sqlite://" + dir.file("no/such/dir.db") + "?mode=rwc");
    ASSERT_FALSE(no_dir);
    // Names that would give every pooled connection a private database.
    EXPECT_EQ(Pool::connect("sqlite://?mode=rwc").error().message(), "the SQLite database path is empty");
    EXPECT_FALSE(Pool::connect("sqlite://:memory:?mode=rwc"));
    // A '?' inside the file name stays part of it.
    auto odd = Pool::connect("sqlite://" + dir.file("a?mode=ro") + "?mode=rwc");
    ASSERT_TRUE(odd) << odd.error().full_text();
    EXPECT_TRUE((*odd)->execute("CREATE TABLE t (a TEXT)"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("a?mode=ro")));
}

TEST(Pool, ParametersAreBoundNeverSpliced) {
    TempDir dir;
    auto pool = sqlite_pool(dir);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute("CREATE TABLE t (a TEXT, b INTEGER)"));
    const std::string hostile = "x'); DROP TABLE t; --";
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(pool->execute("INSERT INTO t (a, b) VALUES (?, ?)", {hostile, std::int64_t{-9'000'000'000'000}}));
    ASSERT_TRUE(pool->execute("INSERT INTO t (a, b) VALUES (?, ?)", {with_nul, std::int64_t{1}}));
    auto rows = pool->query("SELECT a, b FROM t ORDER BY b");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(*(*rows)[0].text("a"), hostile);
    EXPECT_EQ(*(*rows)[0].int64("b"), -9'000'000'000'000);
    EXPECT_EQ(*(*rows)[1].text("a"), with_nul);
    // Reading a column as the wrong type, or a missing column, is an error.
    EXPECT_FALSE((*rows)[0].text("b"));
    EXPECT_FALSE((*rows)[0].int64("a"));
    EXPECT_FALSE((*rows)[0].text("c"));
    // One call runs one statement; a second one is refused, not run.
    EXPECT_FALSE(pool->execute("DELETE FROM t; DROP TABLE t"));
    EXPECT_EQ(pool->query("SELECT COUNT(*) AS n FROM t")->front().int64("n").value(), 2);
    // A wrong number of parameters is refused.
    EXPECT_FALSE(pool->execute("INSERT INTO t (a, b) VALUES (?, ?)", {hostile}));
}

TEST(Pool, OpensLazilyUpToTheMaximumAndWaitsBoundedly) {
    TempDir dir;
    auto pool = sqlite_pool(dir, PoolOptions{.max_connections = 2, .acquire_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->open_connections(), 1u);
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(pool->open_connections(), 2u);
        auto start = std::chrono::steady_clock::now();
        auto c = pool->acquire();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "pool timed out while waiting for an open connection");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    }
    EXPECT_EQ(pool->idle_connections(), 2u);

    // A waiter gets the connection as soon as one comes back.
    auto pool2 = sqlite_pool(dir, PoolOptions{.max_connections = 1, .acquire_timeout = std::chrono::seconds(20)});
    auto held = std::make_unique<Pool::Lease>(std::move(pool2->acquire().value()));
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held.reset();
    });
    auto got = pool2->acquire();
    t.join();
    EXPECT_TRUE(got);
}

// A writer held out by another connection's lock goes on once the lock is
// free, and gives up with "database is locked" when its wait runs out.
TEST(Pool, SqliteLockWaitEndsWhenTheLockIsFreeOrTheWaitRunsOut) {
    TempDir dir;
    auto pool = sqlite_pool(dir);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute("CREATE TABLE t (a INTEGER)"));
    auto holder = pool->acquire();
    auto waiter = pool->acquire();
    ASSERT_TRUE(holder && waiter);

    ASSERT_TRUE((*holder)->execute("BEGIN IMMEDIATE"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE((*holder)->execute("COMMIT"));
    });
    auto inserted = (*waiter)->execute("INSERT INTO t (a) VALUES (1)");
    release.join();
    EXPECT_TRUE(inserted) << inserted.error().full_text();

    ASSERT_TRUE((*holder)->execute("BEGIN IMMEDIATE"));
    detail::sqlite_set_busy_wait(**waiter, 100);
    const auto start = std::chrono::steady_clock::now();
    auto refused = (*waiter)->execute("INSERT INTO t (a) VALUES (2)");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("database is locked"), std::string::npos) << refused.error().message();
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE((*holder)->execute("COMMIT"));
    EXPECT_EQ(*(*pool->query("SELECT COUNT(*) AS n FROM t")).front().int64("n"), 1);
}

// Each commit is in the log file, whole, by the time it returns: another
// connection sees it at once, and a copy of the files taken then (what a
// killed process leaves) opens with every committed row. Covers one-row
// commits, a row larger than one write call takes, and a transaction larger
// than the frames held in memory.
TEST(Pool, SqliteCommitsAreInTheLogFileWhenTheyReturn) {
    TempDir dir;
    auto pool = sqlite_pool(dir);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER, b TEXT)"));
    auto writer = pool->acquire();
    auto reader = pool->acquire();
    ASSERT_TRUE(writer && reader);
    auto totals = [](Connection& c) {
        auto r = c.query("SELECT COUNT(*) AS n, COALESCE(SUM(LENGTH(b)), 0) AS bytes FROM t");
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? std::pair(*r->front().int64("n"), *r->front().int64("bytes"))
                 : std::pair<std::int64_t, std::int64_t>();
    };
    struct Case {
        int rows;
        std::size_t bytes_each;
    };
    const Case cases[] = {{1, 100}, {1, 100}, {1, 300u << 10}, {40, 100u << 10}, {1, 10}};
    std::int64_t rows = 0, bytes = 0;
    int copy = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE"));
        for (int i = 0; i < c.rows; ++i) {
            const std::string b(c.bytes_each, static_cast<char>('a' + (rows + i) % 26));
            ASSERT_TRUE((*writer)->execute("INSERT INTO t (n, b) VALUES (?, ?)", {std::int64_t{rows + i}, b}));
        }
        ASSERT_TRUE((*writer)->execute("COMMIT"));
        rows += c.rows;
        bytes += static_cast<std::int64_t>(c.rows * c.bytes_each);
        EXPECT_EQ(totals(**reader), std::pair(rows, bytes));

        const std::string name = "copy" + std::to_string(++copy) + ".sqlite";
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(dir.file("db.sqlite") + suffix, dir.file(name) + suffix);
        auto copied = Pool::connect("sqlite://" + dir.file(name) + "?mode=rwc", PoolOptions{.max_connections = 1});
        ASSERT_TRUE(copied) << copied.error().full_text();
        auto conn = (*copied)->acquire();
        ASSERT_TRUE(conn);
        EXPECT_EQ(totals(**conn), std::pair(rows, bytes)) << "copy after " << rows << " rows";
        auto check = (*conn)->query("PRAGMA integrity_check");
        ASSERT_TRUE(check);
        EXPECT_EQ(check->front().text("integrity_check").value_or(""), "ok");
    }
}

// The page-cache layer against SQLite's own cache, step by step: the same
// fetches, renumberings, discards and truncations, as a pager makes them
// (each page unpinned before a truncation that may drop it, page numbers
// mostly near the end of a growing database, the lock-byte page now and
// then, sometimes a large transaction's growth, a truncation far below the
// end). After each truncation both caches hold the same pages, and each
// page still holds what was written into it under its number.
TEST(SqlitePageCache, KeepsAndDropsTheSamePagesAsSqlitesOwn) {
    install_database_drivers();
    const sqlite3_pcache_methods2* ours = detail::sqlite_page_cache(true);
    const sqlite3_pcache_methods2* real = detail::sqlite_page_cache(false);
    ASSERT_TRUE(ours && real) << "the page-cache layer is not in use";
    constexpr int kPage = 512;
    constexpr unsigned kLockBytePage = 262145;
    constexpr unsigned kKeys = 600;  // pages 1..599 and the lock-byte page
    struct Side {
        const sqlite3_pcache_methods2* m;
        sqlite3_pcache* cache;
        sqlite3_pcache_page* fetch(unsigned key, int create) const { return m->xFetch(cache, key, create); }
        bool has(unsigned key) const {
            sqlite3_pcache_page* p = fetch(key, 0);
            if (p) m->xUnpin(cache, p, 0);
            return p != nullptr;
        }
    };
    Side sides[] = {{ours, ours->xCreate(kPage, 8, 1)}, {real, real->xCreate(kPage, 8, 1)}};
    for (auto& s : sides) {
        ASSERT_NE(s.cache, nullptr);
        s.m->xCachesize(s.cache, 100000);  // nothing is recycled, so both stay comparable
    }
    auto mark = [](sqlite3_pcache_page* p, unsigned key) { std::memcpy(p->pBuf, &key, sizeof key); };
    auto key_at = [](unsigned i) { return i == kKeys ? kLockBytePage : i; };
    std::mt19937 rng(20261217);
    auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    auto fetch_both = [&](unsigned key, int discard) {
        for (auto& s : sides) {
            sqlite3_pcache_page* p = s.fetch(key, 2);
            ASSERT_NE(p, nullptr);
            mark(p, key);
            s.m->xUnpin(s.cache, p, discard);
        }
    };
    unsigned end = 20;  // the database's last page, as the pager sees it
    int lock_page_drops = 0, other_drops = 0;
    for (int step = 0; step < 4000; ++step) {
        const unsigned op = pick(0, 99);
        if (op < 65) {
            const unsigned r = pick(0, 9);
            const unsigned key = r == 0 ? kLockBytePage : r < 3 ? pick(1, 500) : pick(end > 3 ? end - 3 : 1, end + 4);
            fetch_both(key, pick(0, 9) == 0);
            if (key != kLockBytePage) end = std::max(end, key);
        } else if (op < 67) {
            // A large transaction: more new pages than the layer remembers.
            for (unsigned i = 0; i < 40 && end < kKeys - 1; ++i) fetch_both(++end, 0);
        } else if (op < 72) {
            const unsigned from = pick(1, end + 4), to = pick(1, kKeys - 1);
            if (sides[1].has(to) || !sides[1].has(from)) continue;
            for (auto& s : sides) {
                sqlite3_pcache_page* p = s.fetch(from, 0);
                ASSERT_NE(p, nullptr);
                s.m->xRekey(s.cache, p, from, to);
                mark(p, to);
                s.m->xUnpin(s.cache, p, 0);
            }
        } else {
            // Most truncations end a transaction at the database's end; some
            // undo growth (a rollback) or empty the cache.
            const unsigned r = pick(0, 9);
            const unsigned limit = r == 0 ? 1 : r == 1 ? pick(1, end) : pick(end > 2 ? end - 2 : 1, end + 1);
            std::vector<bool> before(kKeys + 1);
            for (unsigned i = 1; i <= kKeys; ++i) before[i] = sides[1].has(key_at(i));
            for (auto& s : sides) s.m->xTruncate(s.cache, limit);
            end = std::max(limit, 2u) - 1;
            for (unsigned i = 1; i <= kKeys; ++i) {
                const unsigned k = key_at(i);
                sqlite3_pcache_page* mine = sides[0].fetch(k, 0);
                const bool theirs = sides[1].has(k);
                ASSERT_EQ(mine != nullptr, theirs) << "page " << k << " after truncating at " << limit;
                if (before[i] && !theirs) ++(k == kLockBytePage ? lock_page_drops : other_drops);
                if (!mine) continue;
                unsigned held = 0;
                std::memcpy(&held, mine->pBuf, sizeof held);
                EXPECT_EQ(held, k);
                sides[0].m->xUnpin(sides[0].cache, mine, 0);
            }
        }
    }
    // The run went through the cases that matter.
    EXPECT_GT(lock_page_drops, 0);
    EXPECT_GT(other_drops, 0);
    for (auto& s : sides) s.m->xDestroy(s.cache);
}

TEST(Pool, AfterConnectHookRunsOnEveryConnectionAndItsFailureDiscardsIt) {
    TempDir dir;
    std::atomic<int> calls{0};
    std::atomic<bool> refuse{false};
    PoolOptions opts;
    opts.max_connections = 3;
    opts.after_connect = [&](Connection& c) -> Status {
        ++calls;
        if (refuse) return fail("hook refused");
        if (auto r = c.execute("PRAGMA secure_delete = ON"); !r) return fail(r.error());
        return {};
    };
    auto pool = sqlite_pool(dir, opts);
    ASSERT_TRUE(pool);
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(calls.load(), 2);
    auto rows = (*b)->query("PRAGMA secure_delete");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().values().front(), SqlValue{std::int64_t{1}});

    refuse = true;
    auto c = pool->acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "hook refused");
    EXPECT_EQ(pool->open_connections(), 2u);  // the refused one holds no slot
}

TEST(Pool, PostgresBrokenConnectionsAreDiscarded) {
    NIMBREL_REQUIRE_PG(db);
    install_database_drivers();
    auto pool = Pool::connect(db.url(), PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool) << pool.error().full_text();
    std::string pid;
    {
        auto lease = (*pool)->acquire();
        ASSERT_TRUE(lease);
        auto r = (*lease)->query("SELECT pg_backend_pid()::text AS pid");
        ASSERT_TRUE(r) << r.error().full_text();
        pid = *r->front().text("pid");
    }
    // Kill the pooled connection from outside, as a server restart would.
    auto other = Pool::connect(db.url(), PoolOptions{.max_connections = 1});
    ASSERT_TRUE(other);
    auto killed = (*other)->query("SELECT pg_terminate_backend($1::int) AS ok", {std::string_view(pid)});
    ASSERT_TRUE(killed) << killed.error().full_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The next statement runs on a fresh connection, not on the dead one.
    auto r = (*pool)->query("SELECT pg_backend_pid()::text AS pid");
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_NE(*r->front().text("pid"), pid);
    EXPECT_EQ((*pool)->open_connections(), 1u);

    // Bound text on PostgreSQL is never parsed as SQL either.
    ASSERT_TRUE((*pool)->execute("CREATE TABLE t (a TEXT, b BIGINT)"));
    ASSERT_TRUE((*pool)->execute("INSERT INTO t (a, b) VALUES ($1, $2)",
                                 {std::string_view("'); DROP TABLE t; --"), std::int64_t{7}}));
    auto rows = (*pool)->query("SELECT a, b FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows->front().text("a"), "'); DROP TABLE t; --");
    EXPECT_EQ(*rows->front().int64("b"), 7);
    EXPECT_FALSE((*pool)->execute("DELETE FROM t; DROP TABLE t"));
}

}  // namespace
}  // namespace nimbrel::storage
