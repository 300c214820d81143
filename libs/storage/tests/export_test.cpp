/*
 * Tests the audit-event exports against fixed expected bytes: CSV, pretty and compact JSON, and a
 * signed JSON document. One two-event fixture carries commas, quotes, newlines, a carriage return,
 * a control byte, non-ASCII text and sub-second timestamps, so each quoting and escaping rule
 * shows up in the golden strings. minify and split_signed act as a verifier would: they strip
 * whitespace outside strings, cut out the events array and the signature, and recompute the HMAC
 * with sign_events_json.
 */
#include <gtest/gtest.h>

#include "nimbrel/crypto/uuid.hpp"
#include "nimbrel/storage/audit_export.hpp"

namespace nimbrel::storage {
namespace {

using namespace std::chrono;
using common::Action;
using common::Finding;
using common::FindingCategory;

// Seconds plus nanoseconds since the epoch, cast to SystemTime's duration; 120'000'000 ns shows as
// ".120" and 5'000 ns as ".000005" in the JSON output.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Event a has a fractional time, a comma and quotes, a newline, and two findings with a control
// byte, quote, backslash, tab, non-ASCII text and one absent redaction; event b has a whole-second
// time, a carriage return, non-ASCII text and no findings.
std::vector<AuditEvent> fixture() {
    AuditEvent a;
    a.id = *crypto::parse_uuid("01234567-89ab-4cde-8f01-23456789abcd");
    a.timestamp = at(1'772'600'767, 120'000'000);
    a.event_type = "request";
    a.action_taken = Action::Block;
    a.app_name = "unknown";
    a.domain = "api.example.com, \"eu\"";
    a.user_identity = "line1\nline2";
    a.findings = {
        Finding{FindingCategory::Secret, "AWS_ACCESS_KEY", "AKIA\x01\"x\\", "CRITICAL", "[REDACTED_AWS_KEY]"},
        Finding{FindingCategory::PromptInjection, "IGNORE_PREVIOUS", "ignore é/\t", "HIGH", std::nullopt},
    };
    AuditEvent b;
    b.id = *crypto::parse_uuid("fedcba98-7654-4321-8fed-cba987654321");
    b.timestamp = at(1'772'600'767);
    b.event_type = "file";
    b.action_taken = Action::RequireApproval;
    b.app_name = "cr\rhere";
    b.domain = "Zürich.example (räkning.pdf)";
    b.user_identity = "unknown";
    return {a, b};
}

// Only fields holding a comma, quote or newline are quoted, with inner quotes doubled; the bare
// carriage return stays unquoted, whole-second times drop the fraction, and the last column is the
// finding count.
constexpr std::string_view kCsv =
    "id,timestamp,event_type,action_taken,app_name,domain,user_identity,finding_count\n"
    "01234567-89ab-4cde-8f01-23456789abcd,2026-03-04T05:06:07.120+00:00,request,Block,unknown,"
    "\"api.example.com, \"\"eu\"\"\",\"line1\nline2\",2\n"
    "fedcba98-7654-4321-8fed-cba987654321,2026-03-04T05:06:07+00:00,file,RequireApproval,cr\rhere,"
    "Zürich.example (räkning.pdf),unknown,0\n";

constexpr std::string_view kEventsPretty = R"J([
  {
    "id": "01234567-89ab-4cde-8f01-23456789abcd",
    "timestamp": "2026-03-04T05:06:07.120Z",
    "event_type": "request",
    "action_taken": "Block",
    "app_name": "unknown",
    "domain": "api.example.com, \"eu\"",
    "user_identity": "line1\nline2",
    "findings": [
      {
        "category": "Secret",
        "match_name": "AWS_ACCESS_KEY",
        "snippet": "AKIA\u0001\"x\\",
        "severity": "CRITICAL",
        "redacted_replacement": "[REDACTED_AWS_KEY]"
      },
      {
        "category": "PromptInjection",
        "match_name": "IGNORE_PREVIOUS",
        "snippet": "ignore é/\t",
        "severity": "HIGH",
        "redacted_replacement": null
      }
    ]
  },
  {
    "id": "fedcba98-7654-4321-8fed-cba987654321",
    "timestamp": "2026-03-04T05:06:07Z",
    "event_type": "file",
    "action_taken": "RequireApproval",
    "app_name": "cr\rhere",
    "domain": "Zürich.example (räkning.pdf)",
    "user_identity": "unknown",
    "findings": []
  }
])J";

// The same array with no whitespace between tokens; these are the bytes the signature covers.
constexpr std::string_view kEventsCompact =
    R"J([{"id":"01234567-89ab-4cde-8f01-23456789abcd","timestamp":"2026-03-04T05:06:07.120Z","event_type":"request",)J"
    R"J("action_taken":"Block","app_name":"unknown","domain":"api.example.com, \"eu\"","user_identity":"line1\nline2",)J"
    R"J("findings":[{"category":"Secret","match_name":"AWS_ACCESS_KEY","snippet":"AKIA\u0001\"x\\","severity":"CRITICAL",)J"
    R"J("redacted_replacement":"[REDACTED_AWS_KEY]"},{"category":"PromptInjection","match_name":"IGNORE_PREVIOUS",)J"
    R"J("snippet":"ignore é/\t","severity":"HIGH","redacted_replacement":null}]},)J"
    R"J({"id":"fedcba98-7654-4321-8fed-cba987654321","timestamp":"2026-03-04T05:06:07Z","event_type":"file",)J"
    R"J("action_taken":"RequireApproval","app_name":"cr\rhere","domain":"Zürich.example (räkning.pdf)",)J"
    R"J("user_identity":"unknown","findings":[]}])J";

// Removes the white space between JSON tokens, as a verifier does before
// recomputing the signature.
std::string minify(std::string_view json) {
    std::string out;
    // escaped marks a preceding backslash inside a string, so an escaped quote does not end it and
    // spaces inside strings survive.
    bool in_string = false, escaped = false;
    for (char c : json) {
        if (in_string) {
            out.push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

// The `events` array of a signed export, and its signature.
std::pair<std::string, std::string> split_signed(std::string_view doc) {
    // The offsets 9 and 14 are the lengths of the two searched markers; the signature is read as
    // the next 64 characters, the hex length of a SHA-256 digest.
    std::string flat = minify(doc);
    auto ev = flat.find("\"events\":");
    auto sig = flat.find(",\"signature\":\"");
    return {flat.substr(ev + 9, sig - ev - 9), flat.substr(sig + 14, 64)};
}

TEST(Export, CsvGoldenBytes) {
    EXPECT_EQ(export_csv(fixture()), kCsv);
    // With no events only the header line is written.
    EXPECT_EQ(export_csv({}), "id,timestamp,event_type,action_taken,app_name,domain,user_identity,finding_count\n");
}

TEST(Export, CsvField) {
    struct Case {
        std::string_view in, out;
    } cases[] = {{"", ""},
                 {"plain", "plain"},
                 {"a,b", "\"a,b\""},
                 {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"a\nb", "\"a\nb\""},
                 {"a\rb", "a\rb"}};
    // The carriage-return case stays unquoted, matching the golden CSV.
    for (auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out);
}

TEST(Export, JsonGoldenBytes) {
    EXPECT_EQ(*export_json(fixture()), kEventsPretty);
    EXPECT_EQ(*events_to_json(fixture()), kEventsCompact);
    // No events give "[]" in both forms, not a multi-line empty array.
    EXPECT_EQ(*export_json({}), "[]");
    EXPECT_EQ(*events_to_json({}), "[]");
}

TEST(Export, SignedJsonLayoutAndSignature) {
    // A fixed clock keeps exported_at stable; the 5'000 ns fraction shows as six digits.
    const Clock clock = [] { return at(1'800'000'000, 5'000); };
    auto doc = export_signed_json(fixture(), "the secret", clock);
    ASSERT_TRUE(doc);
    // The signature is taken over the compact form, never the pretty bytes embedded in the
    // document.
    const std::string sig = sign_events_json(kEventsCompact, "the secret");
    // The events array sits one level deeper than in the plain export.
    std::string nested;
    // Each line after the first gains two spaces because the array is now a value inside the outer
    // object.
    for (char c : kEventsPretty) {
        nested.push_back(c);
        if (c == '\n') nested.append("  ");
    }
    EXPECT_EQ(*doc, "{\n  \"exported_at\": \"2027-01-15T08:00:00.000005Z\",\n  \"events\": " + nested +
                        ",\n  \"signature\": \"" + sig + "\"\n}");
    // HMAC-SHA256 of the compact bytes under the key (computed independently).
    EXPECT_EQ(sign_events_json("[]", "k"), "963bbbf48d35eaaf037ca6cf347e6b41c1cadf366f1593ec03405725a0e5f2f4");

    auto empty = export_signed_json({}, "k", clock);
    EXPECT_EQ(*empty, "{\n  \"exported_at\": \"2027-01-15T08:00:00.000005Z\",\n  \"events\": [],\n  \"signature\": \"" +
                          sign_events_json("[]", "k") + "\"\n}");
}

TEST(Export, SignatureSurvivesReindentingAndNewExportTimeButNotEdits) {
    auto events = fixture();
    // Export times differ, so the documents differ, while the events and signature must not.
    auto doc = *export_signed_json(events, "key", [] { return at(1'800'000'000); });
    auto later = *export_signed_json(events, "key", [] { return at(1'900'000'000, 1); });
    EXPECT_NE(doc, later);

    // Re-indent with tabs: the verifier's compact form, and so the HMAC, stay.
    std::string reindented;
    // Raw newlines occur only between tokens, since newlines in strings are escaped, so this
    // changes whitespace alone.
    for (char c : doc) reindented += (c == '\n') ? std::string("\n\t") : std::string(1, c);
    for (const auto& d : {doc, later, reindented}) {
        auto [array, signature] = split_signed(d);
        EXPECT_EQ(array, kEventsCompact);
        EXPECT_EQ(sign_events_json(array, "key"), signature);
    }

    // Any change inside the events changes the signature.
    auto [array, signature] = split_signed(doc);
    // One change per copy: domain text, an extra finding, null replacement turned into an empty
    // string, and a 100 ns time shift that the JSON precision must reveal.
    std::vector<std::vector<AuditEvent>> edits(4, events);
    edits[0][0].domain += "x";
    edits[1][1].findings.push_back(Finding{FindingCategory::Pii, "EMAIL", "a@b", "LOW", std::nullopt});
    edits[2][0].findings[1].redacted_replacement = "";
    edits[3][1].timestamp += nanoseconds(100);
    for (auto& e : edits) EXPECT_NE(sign_events_json(*events_to_json(e), "key"), signature);
    // The same bytes under another key must also give a different signature.
    EXPECT_NE(sign_events_json(array, "other key"), signature);
}

}  // namespace
}  // namespace nimbrel::storage
