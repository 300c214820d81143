#pragma once
// One audit record, and the interface through which the gateway and the
// local API hand records to the audit store (or to a fake in their tests).
#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/crypto/uuid.hpp"

namespace nimbrel::storage {

// Fields in declaration order, which is also the key order of the exports.
struct AuditEvent {
    crypto::Uuid id;      // random (version 4), made by the writer
    SystemTime timestamp;  // UTC, nanoseconds
    std::string event_type;  // "request", "response", "mcp" or "file"
    common::Action action_taken = common::Action::Allow;
    std::string app_name;
    std::string domain;
    std::string user_identity;
    std::vector<common::Finding> findings;

    bool operator==(const AuditEvent&) const = default;
};

// A new event as every writer of this system fills it: a fresh UUID, the
// clock's current time, app_name and user_identity "unknown". Fails only
// when the random source cannot deliver.
Result<AuditEvent> new_audit_event(std::string event_type, common::Action action, std::string domain,
                                   std::vector<common::Finding> findings, const Clock& clock = system_clock());

// Where audit events go. `AuditStore` is the real one; tests use a fake.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    // Stores one event under the tenant; completes once it is stored or the
    // store failed. Database work runs on the blocking pool, never on the
    // caller's I/O thread.
    virtual boost::asio::awaitable<Status> insert(std::string tenant, AuditEvent event) = 0;
};

// Keeps every event in memory; for tests of the writers. `fail_with` makes
// every insert fail with that message (the event is still kept).
class RecordingAuditSink : public AuditSink {
public:
    struct Entry {
        std::string tenant;
        AuditEvent event;
    };

    boost::asio::awaitable<Status> insert(std::string tenant, AuditEvent event) override {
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

}  // namespace nimbrel::storage
