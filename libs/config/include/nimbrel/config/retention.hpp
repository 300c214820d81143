#pragma once
// The audit retention period in days, shared by start-up (first value), the
// hot-reload task (its only writer) and the retention task (reads each run).
#include <atomic>
#include <cstdint>
#include <memory>

namespace nimbrel::config {

class RetentionDaysCell {
public:
    explicit RetentionDaysCell(std::int64_t days) : days_(days) {}
    static std::shared_ptr<RetentionDaysCell> create(std::int64_t days) {
        return std::make_shared<RetentionDaysCell>(days);
    }

    // The value is the only thing shared, so no ordering with other memory is needed.
    std::int64_t load() const { return days_.load(std::memory_order_relaxed); }
    void store(std::int64_t days) { days_.store(days, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> days_;
};

}  // namespace nimbrel::config
