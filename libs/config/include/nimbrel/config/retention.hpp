#pragma once
// The audit retention period in days, shared by start-up (first value), the
// hot-reload task (its only writer) and the retention task (reads each run).
#include <cstdint>

#include "nimbrel/base/atomic_cell.hpp"

namespace nimbrel::config {

using RetentionDaysCell = AtomicCell<std::int64_t>;

}  // namespace nimbrel::config
