#pragma once
// One audit record, and the interface through which the gateway and the
// local API hand records to the audit store (or to a fake in their tests).
#include <boost/asio/awaitable.hpp>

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
    crypto::Uuid id;         // random (version 4), made by the writer
    SystemTime timestamp;    // UTC, nanoseconds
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

}  // namespace nimbrel::storage
