#include "nimbrel/storage/audit_export.hpp"

#include "nimbrel/common/finding.hpp"
#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::storage {

namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void member(std::string& out, int level, std::string_view key) {
    indent(out, level);
    json::append_string(out, key);
    out.append(": ");
}

void string_member(std::string& out, int level, std::string_view key, std::string_view value, bool last = false) {
    member(out, level, key);
    json::append_string(out, value);
    out.append(last ? "\n" : ",\n");
}

void pretty_finding(std::string& out, int level, const common::Finding& f) {
    indent(out, level);
    out.append("{\n");
    string_member(out, level + 1, "category", common::category_name(f.category));
    string_member(out, level + 1, "match_name", f.match_name);
    string_member(out, level + 1, "snippet", f.snippet);
    string_member(out, level + 1, "severity", f.severity);
    member(out, level + 1, "redacted_replacement");
    if (f.redacted_replacement)
        json::append_string(out, *f.redacted_replacement);
    else
        out.append("null");
    out.push_back('\n');
    indent(out, level);
    out.push_back('}');
}

void pretty_event(std::string& out, int level, const AuditEvent& e) {
    indent(out, level);
    out.append("{\n");
    string_member(out, level + 1, "id", e.id.to_string());
    string_member(out, level + 1, "timestamp", format_export_time(e.timestamp));
    string_member(out, level + 1, "event_type", e.event_type);
    string_member(out, level + 1, "action_taken", common::action_name(e.action_taken));
    string_member(out, level + 1, "app_name", e.app_name);
    string_member(out, level + 1, "domain", e.domain);
    string_member(out, level + 1, "user_identity", e.user_identity);
    member(out, level + 1, "findings");
    if (e.findings.empty()) {
        out.append("[]");
    } else {
        out.append("[\n");
        for (std::size_t i = 0; i < e.findings.size(); ++i) {
            pretty_finding(out, level + 2, e.findings[i]);
            out.append(i + 1 < e.findings.size() ? ",\n" : "\n");
        }
        indent(out, level + 1);
        out.push_back(']');
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back('}');
}

// The array opened at the current position, its elements one level deeper
// than `level`, the closing bracket at `level`.
void pretty_events(std::string& out, int level, const std::vector<AuditEvent>& events) {
    if (events.empty()) {
        out.append("[]");
        return;
    }
    out.append("[\n");
    for (std::size_t i = 0; i < events.size(); ++i) {
        pretty_event(out, level + 1, events[i]);
        out.append(i + 1 < events.size() ? ",\n" : "\n");
    }
    indent(out, level);
    out.push_back(']');
}

// Room for the whole document up front: `per_event` and `per_finding` are
// the fixed bytes (keys, punctuation, indentation, id and time) of each.
std::size_t estimate(const std::vector<AuditEvent>& events, std::size_t per_event, std::size_t per_finding) {
    std::size_t n = 256;
    for (const auto& e : events) {
        n += per_event + e.event_type.size() + e.app_name.size() + e.domain.size() + e.user_identity.size();
        if (per_finding == 0) continue;
        for (const auto& f : e.findings)
            n += per_finding + f.match_name.size() + f.snippet.size() + f.severity.size() +
                 (f.redacted_replacement ? f.redacted_replacement->size() : 4);
    }
    return n;
}

}  // namespace

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\n") == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string export_csv(const std::vector<AuditEvent>& events) {
    std::string out = "id,timestamp,event_type,action_taken,app_name,domain,user_identity,finding_count\n";
    out.reserve(estimate(events, 100, 0));
    for (const auto& e : events) {
        out += e.id.to_string();
        out += ',';
        out += format_stored_time(e.timestamp);
        out += ',';
        out += csv_field(e.event_type);
        out += ',';
        out += common::action_name(e.action_taken);
        out += ',';
        out += csv_field(e.app_name);
        out += ',';
        out += csv_field(e.domain);
        out += ',';
        out += csv_field(e.user_identity);
        out += ',';
        out += std::to_string(e.findings.size());
        out += '\n';
    }
    return out;
}

Result<std::string> export_json(const std::vector<AuditEvent>& events) {
    std::string out;
    out.reserve(estimate(events, 260, 160));
    pretty_events(out, 0, events);
    return out;
}

namespace {

void compact_event(std::string& out, const AuditEvent& e) {
    json::Writer w(out);
    w.raw('{');
    w.key("id");
    w.string(e.id.to_string());
    w.raw(',');
    w.key("timestamp");
    w.string(format_export_time(e.timestamp));
    w.raw(',');
    w.key("event_type");
    w.string(e.event_type);
    w.raw(',');
    w.key("action_taken");
    w.string(common::action_name(e.action_taken));
    w.raw(',');
    w.key("app_name");
    w.string(e.app_name);
    w.raw(',');
    w.key("domain");
    w.string(e.domain);
    w.raw(',');
    w.key("user_identity");
    w.string(e.user_identity);
    w.raw(',');
    w.key("findings");
    common::write_findings_json(out, e.findings);
    w.raw('}');
}

// The HMAC of events_to_json(events), computed event by event so the
// compact document is never held whole next to the pretty one.
std::string sign_events(const std::vector<AuditEvent>& events, std::string_view key) {
    crypto::HmacSha256 mac(key);
    std::string piece;
    mac.update("[");
    for (std::size_t i = 0; i < events.size(); ++i) {
        piece.clear();
        if (i) piece.push_back(',');
        compact_event(piece, events[i]);
        mac.update(piece);
    }
    mac.update("]");
    return crypto::hex_encode(mac.finish());
}

}  // namespace

Result<std::string> events_to_json(const std::vector<AuditEvent>& events) {
    std::string out;
    out.reserve(estimate(events, 170, 100));
    out.push_back('[');
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out.push_back(',');
        compact_event(out, events[i]);
    }
    out.push_back(']');
    return out;
}

std::string sign_events_json(std::string_view compact_events, std::string_view key) {
    return crypto::hex_encode(crypto::hmac_sha256(key, compact_events));
}

Result<std::string> export_signed_json(const std::vector<AuditEvent>& events, std::string_view key,
                                       const Clock& clock) {
    const std::string signature = sign_events(events, key);
    std::string out;
    out.reserve(estimate(events, 300, 180));
    out.append("{\n");
    string_member(out, 1, "exported_at", format_export_time(clock()));
    member(out, 1, "events");
    pretty_events(out, 1, events);
    out.append(",\n");
    string_member(out, 1, "signature", signature, true);
    out.push_back('}');
    return out;
}

}  // namespace nimbrel::storage
