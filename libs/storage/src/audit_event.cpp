#include "nimbrel/storage/audit_event.hpp"

namespace nimbrel::storage {

Result<AuditEvent> new_audit_event(std::string event_type, common::Action action, std::string domain,
                                   std::vector<common::Finding> findings, const Clock& clock) {
    auto id = crypto::uuid_v4();
    if (!id) return fail(std::move(id.error()));
    AuditEvent e;
    e.id = *id;
    e.timestamp = clock();
    e.event_type = std::move(event_type);
    e.action_taken = action;
    e.app_name = "unknown";
    e.domain = std::move(domain);
    e.user_identity = "unknown";
    e.findings = std::move(findings);
    return e;
}

}  // namespace nimbrel::storage
