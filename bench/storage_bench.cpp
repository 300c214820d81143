// Audit store: inserts/s with 1 and 5 blocking writers and with 1 and 64
// awaiting request tasks, on SQLite and PostgreSQL, and
// the time and peak heap of querying and exporting 100,000 events.
//
// PostgreSQL cases use the server in NIMBREL_BENCH_PG_URL (else
// NIMBREL_TEST_PG_URL) and are skipped without one. bench/storage_pgbench.sh
// runs pgbench with the same INSERT on the same server for comparison.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_export.hpp"
#include "nimbrel/storage/audit_store.hpp"
#include "nimbrel/storage/audit_time.hpp"

// Live and peak bytes of operator new, for the peak-memory counters.
namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(std::size_t n) {
    auto now = g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) + static_cast<std::int64_t>(n);
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}
}  // namespace

void* operator new(std::size_t n) {
    // A size header in front of each block lets operator delete subtract it.
    auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (!p) throw std::bad_alloc();
    *p = n;
    note_alloc(n);
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    g_live.fetch_sub(static_cast<std::int64_t>(*base), std::memory_order_relaxed);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace nimbrel;
using namespace nimbrel::storage;

constexpr std::string_view kSecret = "bench secret";

std::optional<std::string> pg_server() {
    for (const char* name : {"NIMBREL_BENCH_PG_URL", "NIMBREL_TEST_PG_URL"})
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
    return std::nullopt;
}

std::string scratch_dir() {
    const char* s = std::getenv("NIMBREL_TEST_SCRATCH");
    std::filesystem::path dir = s && *s ? s : std::filesystem::temp_directory_path();
    dir /= "storage-bench-" + crypto::hex_encode(*crypto::random_bytes(4));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// A fresh database on the PostgreSQL server (the URL with its database swapped).
std::optional<std::string> fresh_pg_database() {
    auto server = pg_server();
    if (!server) return std::nullopt;
    install_database_drivers();
    auto admin = Pool::connect(*server, PoolOptions{.max_connections = 1});
    if (!admin) return std::nullopt;
    const std::string name = "nimbrel_bench_" + crypto::hex_encode(*crypto::random_bytes(4));
    if (!(*admin)->execute(fmt::format("CREATE DATABASE {}", name))) return std::nullopt;
    auto scheme = server->find("://");
    auto slash = server->find('/', scheme + 3);
    return server->substr(0, slash) + "/" + name;
}

std::vector<common::Finding> sample_findings() {
    return {common::Finding{common::FindingCategory::Secret, "AWS_ACCESS_KEY", "AKIAIOSFODNN7EXAMPLE", "CRITICAL",
                            "[REDACTED_AWS_KEY]"},
            common::Finding{common::FindingCategory::Pii, "EMAIL_ADDRESS", "jane.doe@example.com", "MEDIUM",
                            "[REDACTED_EMAIL]"}};
}

AuditEvent sample_event(SystemTime t) {
    return *new_audit_event("request", common::Action::Redact, "api.openai.com", sample_findings(), [t] { return t; });
}

std::shared_ptr<AuditStore> open_store(bool pg) {
    std::string location;
    if (pg) {
        auto url = fresh_pg_database();
        if (!url) return nullptr;
        location = *url;
    } else {
        location = scratch_dir() + "/audit.db";
    }
    auto store = AuditStore::open_blocking(location, std::string(kSecret));
    return store ? *store : nullptr;
}

// Inserts, each through the store's full path (findings JSON, encryption,
// one statement on a pooled connection). With Threads(5) five writers share
// one store.
std::shared_ptr<AuditStore> insert_store(bool pg) {
    // One store per engine for every run of the insert cases.
    static std::mutex mutex;
    static std::shared_ptr<AuditStore> stores[2];
    std::lock_guard lock(mutex);
    auto& s = stores[pg ? 1 : 0];
    if (!s) s = open_store(pg);
    return s;
}

void BM_Insert(benchmark::State& state, bool pg) {
    const auto s = insert_store(pg);
    for (auto _ : state) {
        if (!s) {
            state.SkipWithError(pg ? "no PostgreSQL server (set NIMBREL_BENCH_PG_URL)" : "open failed");
            break;
        }
        auto st = s->insert_blocking("bench", sample_event(std::chrono::system_clock::now()));
        if (!st) {
            state.SkipWithError(st.error().full_text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Insert, sqlite, false)->Threads(1)->Threads(5)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Insert, postgres, true)->Threads(1)->Threads(5)->UseRealTime()->MinTime(3);

// As the gateway inserts: N request tasks at a time on the runtime, each
// awaiting its own insert (which the store groups into shared transactions).
void BM_InsertAwaited(benchmark::State& state, bool pg) {
    const auto s = insert_store(pg);
    if (!s) {
        state.SkipWithError(pg ? "no PostgreSQL server (set NIMBREL_BENCH_PG_URL)" : "open failed");
        return;
    }
    auto rt = runtime::Runtime::create(4, 8);
    const int tasks = static_cast<int>(state.range(0));
    constexpr int kEach = 20;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::future<void>> running;
        for (int t = 0; t < tasks; ++t) {
            auto one = [](std::shared_ptr<AuditStore> store,
                          std::atomic<int>* failures) -> boost::asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    auto st = co_await store->insert("bench", sample_event(std::chrono::system_clock::now()));
                    if (!st) ++*failures;
                }
            };
            running.push_back(boost::asio::co_spawn((*rt)->executor(), one(s, &failures), boost::asio::use_future));
        }
        for (auto& f : running) f.get();
    }
    if (failures) state.SkipWithError("inserts failed");
    state.SetItemsProcessed(state.iterations() * tasks * kEach);
}

BENCHMARK_CAPTURE(BM_InsertAwaited, sqlite, false)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertAwaited, postgres, true)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kEvents = 100'000;

// A store holding 100,000 events of one tenant, written in one transaction.
struct Filled {
    std::shared_ptr<AuditStore> store;
    SystemTime first, last;
};

Filled fill(bool pg) {
    Filled f;
    f.store = open_store(pg);
    if (!f.store) return f;
    auto lease = f.store->pool().acquire();
    if (!lease) return {};
    const std::string_view insert =
        pg ? "INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, "
             "user_identity, findings_encrypted, finding_count) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"
           : "INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, "
             "user_identity, findings_encrypted, finding_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    (void)(*lease)->execute("BEGIN");
    f.first = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (int i = 0; i < kEvents; ++i) {
        auto e = sample_event(f.first + std::chrono::microseconds(i * 7));
        auto sealed = encrypt_findings(common::findings_to_json(e.findings), kSecret);
        const std::string id = e.id.to_string(), time = format_stored_time(e.timestamp);
        auto r = (*lease)->execute(insert, {id, "bench", time, e.event_type, "Redact", e.app_name, e.domain,
                                            e.user_identity, *sealed, std::int64_t{2}});
        if (!r) return {};
        f.last = e.timestamp;
    }
    (void)(*lease)->execute("COMMIT");
    return f;
}

Filled& filled(bool pg) {
    static Filled sqlite = fill(false);
    static Filled postgres = pg_server() ? fill(true) : Filled{};
    return pg ? postgres : sqlite;
}

void reset_peak() { g_peak.store(g_live.load()); }
double peak_mib(std::int64_t base) { return static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0); }

void BM_Query100k(benchmark::State& state, bool pg) {
    auto& f = filled(pg);
    if (!f.store) {
        state.SkipWithError("no store (PostgreSQL needs NIMBREL_BENCH_PG_URL)");
        return;
    }
    double peak = 0;
    for (auto _ : state) {
        const auto base = g_live.load();
        reset_peak();
        auto events = f.store->query_events_blocking("bench", f.first, f.last);
        if (!events || events->size() != kEvents) {
            state.SkipWithError("query failed");
            break;
        }
        peak = std::max(peak, peak_mib(base));
    }
    state.counters["peak_heap_MiB"] = peak;
    state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK_CAPTURE(BM_Query100k, sqlite, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Query100k, postgres, true)->Unit(benchmark::kMillisecond)->Iterations(3);

enum class Form { Csv, Json, Signed };

void BM_Export100k(benchmark::State& state, Form form) {
    auto& f = filled(false);
    if (!f.store) {
        state.SkipWithError("no store");
        return;
    }
    auto events = f.store->query_events_blocking("bench", f.first, f.last);
    if (!events) {
        state.SkipWithError("no events");
        return;
    }
    double peak = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto base = g_live.load();
        reset_peak();
        std::string out;
        switch (form) {
            case Form::Csv:
                out = export_csv(*events);
                break;
            case Form::Json:
                out = *export_json(*events);
                break;
            case Form::Signed:
                out = *export_signed_json(*events, kSecret);
                break;
        }
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        peak = std::max(peak, peak_mib(base));
    }
    state.counters["peak_heap_MiB"] = peak;
    state.counters["output_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK_CAPTURE(BM_Export100k, csv, Form::Csv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export100k, json, Form::Json)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export100k, signed_json, Form::Signed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
