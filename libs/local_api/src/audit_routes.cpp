// The console's audit history and the audit export.
#include <fmt/format.h>

#include <limits>

#include "common.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_export.hpp"
#include "nimbrel/storage/audit_store.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::local_api {

namespace {

// application/x-www-form-urlencoded: "+" is a space, %XX a byte (a stray
// "%" stays as it is), invalid UTF-8 replaced.
std::string form_decode(std::string_view s) {
    // The input is rebuilt only when the decoded bytes are not valid UTF-8; the loop has no step
    // of its own, so each decode_utf8 call must move `pos` past what it read.
    std::string out = percent_decode(s, true);
    if (is_valid_utf8(out)) return out;
    std::string fixed;
    for (std::size_t pos = 0; pos < out.size();) append_utf8(fixed, decode_utf8(out, pos));
    return fixed;
}

// The error texts of the standard integer parser, which clients of this
// route already know.
Result<std::uint64_t> parse_u64(std::string_view v) {
    // A string that is only "+" passes the empty check and then fails below as an invalid digit.
    if (v.empty()) return fail("cannot parse integer from empty string");
    // One leading "+" is accepted but "-" is not, so "-1" fails as an invalid digit.
    std::string_view digits = v.front() == '+' ? v.substr(1) : v;
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint64_t out = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // out * 10 + d fits exactly when out <= (max - d) / 10. With max = 18446744073709551615
        // and out = 1844674407370955161, d = 5 gives a bound of 1844674407370955161 and fits, but
        // d = 6 gives 1844674407370955160 and overflows. Overflow is only noted, so a non-digit
        // later in the string still reports an invalid digit.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            overflow = true;
        else
            out = out * 10 + d;
    }
    if (overflow) return fail("number too large to fit in target type");
    return out;
}

// Every character is checked before stoll sees the text, so it never meets spaces or trailing
// junk. Only out_of_range reaches it: "-9223372036854775808" parses, while "-9223372036854775809"
// is reported as too small.
Result<std::int64_t> parse_i64(std::string_view v) {
    if (v.empty()) return fail("cannot parse integer from empty string");
    const bool negative = v.front() == '-';
    std::string_view digits = (v.front() == '+' || v.front() == '-') ? v.substr(1) : v;
    if (digits.empty()) return fail("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return fail("invalid digit found in string");
    std::string text = std::string(negative ? "-" : "") + std::string(digits);
    try {
        std::size_t used = 0;
        long long n = std::stoll(text, &used, 10);
        return static_cast<std::int64_t>(n);
    } catch (const std::out_of_range&) {
        return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    } catch (const std::exception&) {
        return fail("invalid digit found in string");
    }
}

// Splits the query into decoded pairs; `on_pair` returns an error to stop.
template <class F>
Status each_pair(std::string_view query, F on_pair) {
    // Empty items, as in "a=1&&b=2" or a trailing "&", are skipped. A key without "=" gets an
    // empty value. Splitting happens before decoding, so an encoded "%26" or "%3D" stays inside
    // its key or value.
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = form_decode(item.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
        if (auto st = on_pair(key, std::move(value)); !st) return st;
    }
    return {};
}

Status duplicate(std::string_view key) { return fail(fmt::format("duplicate field `{}`", key)); }

// Any value below 2, including 0 and negatives, becomes a one-day window. There is no upper bound
// here; audit_window absorbs large values.
std::int64_t clamp_days(std::int64_t days) { return days < 2 ? 1 : days; }

// Only a finding's category name, match name and severity are copied into the history. The
// category enum value is used directly as an index into kFindingCategoryNames.
json::Value history_event(const storage::AuditEvent& e) {
    json::Array findings;
    for (const auto& f : e.findings) {
        json::Object fo;
        fo.set("category",
               json::Value(std::string(common::kFindingCategoryNames[static_cast<std::size_t>(f.category)])));
        fo.set("match_name", json::Value(f.match_name));
        fo.set("severity", json::Value(f.severity));
        findings.emplace_back(std::move(fo));
    }
    json::Object o;
    o.set("action", json::Value(std::string(common::action_name(e.action_taken))));
    o.set("app", json::Value(e.app_name));
    o.set("domain", json::Value(e.domain));
    o.set("event_type", json::Value(e.event_type));
    o.set("findings", json::Value(std::move(findings)));
    o.set("timestamp", json::Value(storage::format_stored_time(e.timestamp)));
    return json::Value(std::move(o));
}

http::Response query_rejection(const Error& e) {
    // The parser's message is appended unchanged, such as a duplicate-field or integer error.
    return http::Response::text(400, "Failed to deserialize query string: " + e.message());
}

}  // namespace

Result<AuditRecentQuery> parse_audit_recent_query(std::string_view query) {
    AuditRecentQuery q;
    // Parallel to kKeys. A known key given twice is rejected even when both values are the same.
    bool seen[5] = {};
    auto st = each_pair(query, [&](const std::string& key, std::string value) -> Status {
        static constexpr std::string_view kKeys[] = {"limit", "days", "offset", "action", "domain"};
        std::size_t i = 0;
        while (i < 5 && kKeys[i] != key) ++i;
        // Unknown keys are ignored rather than rejected.
        if (i == 5) return {};
        if (seen[i]) return duplicate(key);
        seen[i] = true;
        switch (i) {
            case 0: {
                auto n = parse_u64(value);
                if (!n) return fail(std::move(n.error()));
                q.limit = *n;
                break;
            }
            case 1: {
                auto n = parse_i64(value);
                if (!n) return fail(std::move(n.error()));
                q.days = *n;
                break;
            }
            case 2: {
                auto n = parse_u64(value);
                if (!n) return fail(std::move(n.error()));
                q.offset = *n;
                break;
            }
            case 3:
                q.action = std::move(value);
                break;
            // Index 4 is "domain". action and domain are kept as sent, empty included; the handler
            // treats empty as no filter.
            default:
                q.domain = std::move(value);
                break;
        }
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    return q;
}

// format is not checked here; handle_audit_export rejects an unknown one later.
Result<AuditExportQuery> parse_audit_export_query(std::string_view query) {
    AuditExportQuery q;
    bool seen_format = false, seen_days = false;
    auto st = each_pair(query, [&](const std::string& key, std::string value) -> Status {
        if (key == "format") {
            if (seen_format) return duplicate(key);
            seen_format = true;
            q.format = std::move(value);
        } else if (key == "days") {
            if (seen_days) return duplicate(key);
            seen_days = true;
            auto n = parse_i64(value);
            if (!n) return fail(std::move(n.error()));
            q.days = *n;
        }
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    return q;
}

std::pair<SystemTime, SystemTime> audit_window(SystemTime now, std::int64_t days) {
    using namespace std::chrono;
    // The product is done in 128 bits: even the largest int64 day count times 8.64e13 ns stays far
    // below the __int128 limit. For example, 7 days is 6.048e14 ns.
    const __int128 span_ns = static_cast<__int128>(days) * 86'400 * 1'000'000'000;
    const __int128 start = static_cast<__int128>(duration_cast<nanoseconds>(now.time_since_epoch()).count()) - span_ns;
    const __int128 min_ns = duration_cast<nanoseconds>(SystemTime::min().time_since_epoch()).count();
    // Only the lower end is clamped; the upper end of the window is `now` itself.
    const std::int64_t clamped = start < min_ns ? static_cast<std::int64_t>(min_ns) : static_cast<std::int64_t>(start);
    return {SystemTime(duration_cast<SystemTime::duration>(nanoseconds(clamped))), now};
}

asio::awaitable<http::Response> handle_audit_recent(LocalApiState state, http::Request& request) {
    auto q = parse_audit_recent_query(detail::query_of(request.target));
    // The query is checked before the store, so a malformed query gets 400 even when no audit
    // store exists.
    if (!q) co_return query_rejection(q.error());
    if (!state.audit) co_return http::Response::json(200, R"({"available":false,"events":[]})");

    const std::int64_t days = clamp_days(q->days);
    // A limit of 0 becomes 1, and anything above 200 becomes 200; for example, 500 gives 200.
    const std::uint64_t limit = q->limit == 0 ? 1 : std::min<std::uint64_t>(q->limit, 200);
    auto [lower, upper] = audit_window(state.env->clock(), days);
    auto events = co_await state.audit->store->query_events(state.audit->tenant_id, lower, upper);
    if (!events) {
        logging::warn(kLogTarget, "local API: /ui/audit/recent query failed: {}", events.error().message());
        // A failed read still answers 200 with available=true and an error text, so the console
        // can show the failure instead of a broken request.
        co_return http::Response::json(
            200, R"({"available":true,"error":"failed to read local audit history","events":[]})");
    }

    // An action filter compares exactly, case included, with action_name. The domain filter is a
    // case-insensitive substring match.
    const bool by_action = q->action && !q->action->empty();
    const std::string domain_filter = q->domain ? ascii_lower(*q->domain) : std::string();
    // The store's order, newest first: offset 0 is the newest page, as the
    // console's "Newer" and "Older" buttons expect.
    json::Array page;
    std::uint64_t matching = 0;
    for (const auto& e : *events) {
        if (by_action && common::action_name(e.action_taken) != *q->action) continue;
        if (!domain_filter.empty() && ascii_lower(e.domain).find(domain_filter) == std::string::npos) continue;
        // Only matches whose index lies in [offset, offset + limit) are kept, but counting runs
        // over every event, so total_matching is the full count. With offset 50, limit 50 and 120
        // matches, indexes 50–99 are returned and has_more is 50 + 50 < 120, true.
        if (matching >= q->offset && matching - q->offset < limit) page.push_back(history_event(e));
        ++matching;
    }
    const std::uint64_t returned = page.size();
    json::Object o;
    o.set("available", json::Value(true));
    o.set("events", json::Value(std::move(page)));
    // The sum is taken in 128 bits, so an offset near the uint64 maximum cannot wrap and report
    // more pages falsely.
    o.set("has_more", json::Value(static_cast<unsigned __int128>(returned) + q->offset < matching));
    o.set("offset", json::Value(q->offset));
    o.set("returned", json::Value(returned));
    o.set("total_matching", json::Value(matching));
    // This reports the clamped day count, not the one requested.
    o.set("window_days", json::Value(days));
    co_return http::Response::json(200, json::to_string(json::Value(std::move(o))));
}

// Checks run in this order: query syntax (400), no store (404), the store read (500), then the
// format (400). An unknown format is therefore reported only after the events have been read.
asio::awaitable<http::Response> handle_audit_export(LocalApiState state, http::Request& request) {
    auto q = parse_audit_export_query(detail::query_of(request.target));
    if (!q) co_return query_rejection(q.error());
    if (!state.audit)
        co_return http::Response::text(
            404, "audit export is unavailable: no local audit database is configured on this Agent");
    auto [lower, upper] = audit_window(state.env->clock(), clamp_days(q->days));
    auto events = co_await state.audit->store->query_events(state.audit->tenant_id, lower, upper);
    if (!events) {
        logging::warn(kLogTarget, "local API: audit export query failed: {}", events.error().message());
        co_return http::Response::text(500, "failed to read audit events");
    }
    if (q->format != "signed" && q->format != "json" && q->format != "csv")
        co_return http::Response::text(400,
                                       fmt::format("unknown export format '{}' (expected json|csv|signed)", q->format));
    // A window may hold many events: the export is built on the blocking pool.
    struct Built {
        Result<std::string> body;
        std::string content_type;
        std::string suffix;
    };
    // The events are moved into the job. The audit pointer is copied, so the store's secret stays
    // alive on the pool thread; the clock is used only for the signed archive.
    auto job = [events = std::move(*events), format = q->format, audit = state.audit,
                clock = state.env->clock]() -> Built {
        if (format == "signed")
            return {storage::export_signed_json(events, audit->audit_secret, clock), "application/json", "signed.json"};
        if (format == "json") return {storage::export_json(events), "application/json", "json"};
        // Only "csv" can reach this point, because the format was checked above.
        return {storage::export_csv(events), "text/csv", "csv"};
    };
    Built built = co_await runtime::run_blocking(std::move(job));
    if (!built.body) {
        // A signed archive failure has its own log line and message; a json or csv failure gets
        // the shared 500.
        if (q->format == "signed") {
            logging::warn(kLogTarget, "local API: signed audit archive export failed: {}",
                          built.body.error().message());
            co_return http::Response::text(500, "failed to build signed audit archive");
        }
        logging::warn(kLogTarget, "local API: JSON audit export failed: {}", built.body.error().message());
        co_return http::Response::text(500, "failed to build JSON audit export");
    }
    std::string body = std::move(*built.body);
    const std::string& content_type = built.content_type;
    const std::string& suffix = built.suffix;
    http::Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", content_type});
    // The suffix names the download, for example nimbrel-audit-export.signed.json for the signed
    // archive.
    r.headers.push_back({"Content-Disposition", "attachment; filename=\"nimbrel-audit-export." + suffix + "\""});
    r.body = std::move(body);
    co_return r;
}

}  // namespace nimbrel::local_api
