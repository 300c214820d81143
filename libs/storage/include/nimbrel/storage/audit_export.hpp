#pragma once
// Audit exports: CSV, a pretty-printed JSON array, and a signed JSON object
// whose HMAC-SHA256 (keyed with the audit secret) covers the compact JSON of
// the events, so re-indenting the file or a new `exported_at` keeps it valid
// while any change to an event does not.
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/storage/audit_event.hpp"

namespace nimbrel::storage {

// Header line, then one LF-terminated line per event (stored time form,
// text fields through csv_field, the number of findings).
std::string export_csv(const std::vector<AuditEvent>& events);
// Quotes a value holding a comma, a double quote or a line feed (doubling
// its double quotes); any other value is returned unchanged.
std::string csv_field(std::string_view value);

// The event array with a two-space indent; times in the export form ("Z").
Result<std::string> export_json(const std::vector<AuditEvent>& events);
// The same array written compactly: the bytes that are signed.
Result<std::string> events_to_json(const std::vector<AuditEvent>& events);
// {"exported_at", "events", "signature"} with a two-space indent; the
// signature is the lower-case hex HMAC-SHA256 of events_to_json under `key`.
Result<std::string> export_signed_json(const std::vector<AuditEvent>& events, std::string_view key,
                                       const Clock& clock = system_clock());
// The signature export_signed_json writes for these events.
std::string sign_events_json(std::string_view compact_events, std::string_view key);

}  // namespace nimbrel::storage
