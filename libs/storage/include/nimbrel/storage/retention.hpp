#pragma once
// Audit retention: once a day, delete every tenant's events older than the
// retention period, then the agent's own tenant's oldest events beyond the
// cap. Nothing is purged at start; the first run is one interval later.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nimbrel/base/atomic_cell.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/storage/audit_store.hpp"

namespace nimbrel::storage {

inline constexpr std::int64_t kDefaultAuditMaxEvents = 500'000;
inline constexpr std::chrono::seconds kRetentionInterval{86'400};

// The cutoff `now` minus `days` × 86,400 seconds in the stored time form.
// Computed in saturating 64-bit seconds; a cutoff before the year 0000 or
// after 9999 is clamped to that end, so a huge period deletes nothing and a
// huge negative one deletes everything, and neither overflows.
std::string retention_cutoff(SystemTime now, std::int64_t days);

struct RetentionOutcome {
    Result<std::uint64_t> purged = 0;  // age purge: rows deleted
    Result<std::int64_t> capped = 0;   // cap step: delete statements run
};

// One run: the age purge, then (whatever its outcome) the cap step; logs the
// counts above zero at INFO and failures at WARN under "nimbrel_service".
// Blocking; `run_audit_retention` calls it on the blocking pool.
RetentionOutcome run_retention_once(const AuditStore& store, std::string_view tenant, std::int64_t max_events,
                                    std::int64_t days, SystemTime now);

struct RetentionTaskOptions {
    std::chrono::steady_clock::duration interval = kRetentionInterval;
    Clock clock = system_clock();
};

// The retention task: wait one interval (a fresh timer each time), read the
// period, run once, repeat. Never returns; a failed run never ends it.
// `read_days` is one atomic load of the shared retention period.
boost::asio::awaitable<void> run_audit_retention(std::string tenant, std::shared_ptr<AuditStore> store,
                                                 std::int64_t max_events, std::function<std::int64_t()> read_days,
                                                 RetentionTaskOptions options = {});
// The same, reading the shared cell that start-up and hot reload write.
boost::asio::awaitable<void> run_audit_retention(std::string tenant, std::shared_ptr<AuditStore> store,
                                                 std::int64_t max_events,
                                                 std::shared_ptr<const AtomicCell<std::int64_t>> days,
                                                 RetentionTaskOptions options = {});

}  // namespace nimbrel::storage
