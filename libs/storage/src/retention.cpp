/*
 * Turns a retention period into a cutoff timestamp and runs one pass: purge by age, cap per
 * tenant, then compact the log. run_retention_once performs that pass synchronously and logs each
 * step's outcome. run_audit_retention repeats the pass forever: it waits one interval, reads the
 * current day count, and runs the pass through runtime::run_blocking. The overload reads the day
 * count from a shared atomic cell, so a change takes effect on the next cycle.
 */
#include "nimbrel/storage/retention.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::storage {

namespace {
constexpr std::string_view kTarget = "nimbrel_service";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // On overflow, the result is clamped to the limit matching the product's sign. A negative
    // product goes to the minimum and any other to the maximum.
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
    return r;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Subtracting a positive b can only overflow downward, and any other b only upward, so the
    // clamp follows b's sign.
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kI64Min : kI64Max;
    return r;
}
}  // namespace

// The fractional second of `now` is carried into the cutoff. For example, days=30 moves the cutoff
// back 2,592,000 seconds.
std::string retention_cutoff(SystemTime now, std::int64_t days) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before the epoch are floored here. For example,
    // -1.5 s gives secs=-1 and frac=-0.5e9, which become secs=-2 and frac=0.5e9.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    // Huge or negative day counts saturate instead of wrapping around.
    const std::int64_t cutoff = saturating_sub(secs, saturating_mul(days, 86'400));
    return format_stored_time_at(cutoff, static_cast<std::uint32_t>(frac));
}

RetentionOutcome run_retention_once(const AuditStore& store, std::string_view tenant, std::int64_t max_events,
                                    std::int64_t days, SystemTime now) {
    RetentionOutcome out;
    out.purged = store.purge_before_text_blocking(retention_cutoff(now, days));
    if (!out.purged)
        logging::warn(kTarget, "audit retention purge failed: {}", out.purged.error().message());
    else if (*out.purged > 0)
        logging::info(kTarget, "audit retention purge removed {} events older than {} days", *out.purged, days);

    // The cap runs even when the age purge failed, because each step is only logged and the pass
    // continues.
    out.capped = store.enforce_max_events_blocking(tenant, max_events);
    if (!out.capped)
        logging::warn(kTarget, "audit max-events retention purge failed: {}", out.capped.error().message());
    else if (*out.capped > 0)
        logging::info(kTarget, "audit retention purge removed {} events over the {}-event cap", *out.capped,
                      max_events);
    // The deletes went through the write-ahead log: fold it back into the
    // database so the log does not keep the space.
    if (auto st = store.compact_blocking(); !st)
        logging::warn(kTarget, "audit log checkpoint failed: {}", st.error().full_text());
    return out;
}

boost::asio::awaitable<void> run_audit_retention(std::string tenant, std::shared_ptr<AuditStore> store,
                                                 std::int64_t max_events, std::function<std::int64_t()> read_days,
                                                 RetentionTaskOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The timer waits first, so the first pass comes one interval after the task starts.
    for (;;) {
        boost::asio::steady_timer pause(ex, options.interval);
        co_await pause.async_wait(boost::asio::use_awaitable);
        const std::int64_t days = read_days();
        const SystemTime now = options.clock();
        // Raw pointers are enough here, because the coroutine frame owns `store` and `tenant` for
        // as long as it awaits run_blocking.
        auto run = [store = store.get(), tenant = &tenant, max_events, days, now] {
            run_retention_once(*store, *tenant, max_events, days, now);
        };
        co_await runtime::run_blocking(std::move(run));
    }
}

boost::asio::awaitable<void> run_audit_retention(std::string tenant, std::shared_ptr<AuditStore> store,
                                                 std::int64_t max_events,
                                                 std::shared_ptr<const AtomicCell<std::int64_t>> days,
                                                 RetentionTaskOptions options) {
    // The lambda owns the cell's shared_ptr and loads a fresh value on every call.
    std::function<std::int64_t()> read = [days = std::move(days)] { return days->load(); };
    return run_audit_retention(std::move(tenant), std::move(store), max_events, std::move(read), std::move(options));
}

}  // namespace nimbrel::storage
