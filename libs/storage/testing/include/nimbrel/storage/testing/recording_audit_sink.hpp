#pragma once
// An audit sink for tests of the writers (the gateway, the MCP endpoint).
#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/storage/audit_event.hpp"

namespace nimbrel::storage::testing {

// Keeps every event in memory; for tests of the writers. `fail_with` makes
// every insert fail with that message (the event is still kept).
class RecordingAuditSink : public storage::AuditSink {
public:
    struct Entry {
        std::string tenant;
        storage::AuditEvent event;
    };

    boost::asio::awaitable<Status> insert(std::string tenant, storage::AuditEvent event) override {
        std::string failure;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({std::move(tenant), std::move(event)});
            failure = fail_with_;
        }
        if (!failure.empty()) co_return fail(Error(failure).context("inserting audit event"));
        co_return Status{};
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void fail_with(std::string message) {
        std::lock_guard lock(mutex_);
        fail_with_ = std::move(message);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::string fail_with_;
};

}  // namespace nimbrel::storage::testing
