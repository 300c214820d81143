// The console's audit history and the exports.
#include "fixture.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/storage/audit_export.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

// Shows decoding (`%2B` becomes '+', and a '+' in a value becomes a space), a signed `days`, and
// repeats of an unknown key such as `other` being ignored.
TEST(AuditQueries, ParsingRulesAndErrors) {
    auto q = parse_audit_recent_query("limit=%2B5&days=-3&offset=7&action=Block&domain=Chat%20Bot+x&other=1&other=2");
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->limit, 5u);
    EXPECT_EQ(q->days, -3);
    EXPECT_EQ(q->offset, 7u);
    EXPECT_EQ(q->action, "Block");
    EXPECT_EQ(q->domain, "Chat Bot x");
    // An empty query takes the defaults: limit 50, days 7, offset 0 and no action filter.
    auto d = parse_audit_recent_query("");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->limit, 50u);
    EXPECT_EQ(d->days, 7);
    EXPECT_EQ(d->offset, 0u);
    EXPECT_EQ(d->action, std::nullopt);
    struct Bad {
        std::string query;
        std::string error;
    } bad[] = {
        {"limit=abc", "invalid digit found in string"},
        {"limit=-1", "invalid digit found in string"},
        {"offset=-0", "invalid digit found in string"},
        {"limit=", "cannot parse integer from empty string"},
        {"limit=18446744073709551616", "number too large to fit in target type"},
        {"days=-9223372036854775809", "number too small to fit in target type"},
        {"days=1.5", "invalid digit found in string"},
        {"limit=1&limit=2", "duplicate field `limit`"},
        {"action=a&action=b", "duplicate field `action`"},
    };
    for (const auto& b : bad) {
        auto r = parse_audit_recent_query(b.query);
        ASSERT_FALSE(r) << b.query;
        EXPECT_EQ(r.error().message(), b.error) << b.query;
    }
    // Export takes its own defaults, json format over 30 days, and applies the same decoding and
    // duplicate rules.
    auto e = parse_audit_export_query("format=csv&days=%2B2");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->format, "csv");
    EXPECT_EQ(e->days, 2);
    EXPECT_EQ(parse_audit_export_query("").value().format, "json");
    EXPECT_EQ(parse_audit_export_query("").value().days, 30);
    EXPECT_FALSE(parse_audit_export_query("format=a&format=b"));
}

TEST(AuditQueries, HugeWindowsClampToTheEarliestTime) {
    const SystemTime now = system_clock()();
    // A window of INT64_MAX days saturates at the earliest representable time instead of
    // overflowing, while one day spans exactly 86,400 seconds.
    auto [lower, upper] = audit_window(now, INT64_MAX);
    EXPECT_EQ(lower, SystemTime::min());
    EXPECT_EQ(upper, now);
    auto [l1, u1] = audit_window(now, 1);
    EXPECT_EQ(u1 - l1, std::chrono::seconds(86'400));
}

class AuditRouteTest : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        store_ = open_store("the-export-key");
    }
    // `count` events, one a minute back from the clock, newest first by index;
    // every third is a Block on "Chat.Example (Report.pdf)", the rest Allow on "other.example".
    void fill(int count) {
        for (int i = 0; i < count; ++i) {
            const SystemTime t = clocks_.wall()() - std::chrono::minutes(i);
            const bool block = i % 3 == 0;
            std::vector<Finding> findings;
            if (block) findings.push_back(Finding{FindingCategory::Secret, "fake", "secret-snippet", "HIGH", "[KEY]"});
            auto e = storage::new_audit_event("request", block ? Action::Block : Action::Allow,
                                              block ? "Chat.Example (Report.pdf)" : "other.example", findings,
                                              [t] { return t; });
            ASSERT_TRUE(e);
            ASSERT_TRUE(store_->insert_blocking("t", *e));
        }
        // One event of another tenant and one outside every window.
        auto other = storage::new_audit_event("request", Action::Block, "x", {}, clocks_.wall());
        ASSERT_TRUE(store_->insert_blocking("other-tenant", *other));
        const SystemTime old_t = clocks_.wall()() - std::chrono::hours(24 * 40);
        auto old = storage::new_audit_event("request", Action::Block, "x", {}, [old_t] { return old_t; });
        ASSERT_TRUE(store_->insert_blocking("t", *old));
    }
    void start_with_store() { start(base_config().with_audit_store(store_, "t", "the-export-key")); }
    json::Object recent(const std::string& query) {
        Reply r = get("/ui/audit/recent?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse_value(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? v->as_object() : json::Object{};
    }
    // Assumes the key is present; a missing field dereferences null.
    static std::uint64_t u(const json::Object& o, std::string_view k) { return o.find(k)->as_u64(); }
    std::shared_ptr<storage::AuditStore> store_;
};

TEST_F(AuditRouteTest, WithoutAStore) {
    start();
    // Without a store, recent answers with `available` false and export answers 404 even for an
    // invalid format, so the store check comes before format validation; a query parse error is
    // still returned.
    EXPECT_EQ(get("/ui/audit/recent").body, R"({"available":false,"events":[]})");
    Reply ex = get("/ui/audit/export?format=xml");
    EXPECT_EQ(ex.status, 404);
    EXPECT_EQ(ex.body, "audit export is unavailable: no local audit database is configured on this Agent");
    EXPECT_EQ(get("/ui/audit/recent?limit=abc").body,
              "Failed to deserialize query string: invalid digit found in string");
}

TEST_F(AuditRouteTest, PagingClampsAndFilters) {
    fill(210);
    start_with_store();
    struct Case {
        std::string query;
        std::uint64_t returned, total;
        bool has_more;
        std::int64_t window_days;
    } cases[] = {
        {"", 50, 210, true, 7},
        {"limit=0", 1, 210, true, 7},
        {"limit=1000", 200, 210, true, 7},
        {"offset=200&limit=50", 10, 210, false, 7},
        {"offset=100&limit=50", 50, 210, true, 7},
        {"offset=500", 0, 210, false, 7},
        {"days=0", 50, 210, true, 1},
        {"days=-5", 50, 210, true, 1},
        {"days=1&limit=200", 200, 210, true, 1},
        {"days=9223372036854775807&limit=200&offset=200", 11, 211, false, INT64_MAX},
        {"action=Block&limit=200", 70, 70, false, 7},
        {"action=block", 0, 0, false, 7},
        {"action=", 50, 210, true, 7},
        {"domain=chat&limit=200", 70, 70, false, 7},
        {"domain=REPORT.PDF&action=Block", 50, 70, true, 7},
        {"domain=&offset=10&limit=5", 5, 210, true, 7},
    };
    for (const auto& c : cases) {
        auto o = recent(c.query);
        EXPECT_TRUE(o.find("available")->as_bool()) << c.query;
        EXPECT_EQ(u(o, "returned"), c.returned) << c.query;
        EXPECT_EQ(o.find("events")->as_array().size(), c.returned) << c.query;
        EXPECT_EQ(u(o, "total_matching"), c.total) << c.query;
        EXPECT_EQ(o.find("has_more")->as_bool(), c.has_more) << c.query;
        const json::Value* wd = o.find("window_days");
        // `window_days` may be encoded as unsigned or signed, so both kinds are read.
        EXPECT_EQ(wd->kind() == json::Value::Kind::U64 ? static_cast<std::int64_t>(wd->as_u64()) : wd->as_i64(),
                  c.window_days)
            << c.query;
    }
    EXPECT_EQ(u(recent("offset=17"), "offset"), 17u);
}

TEST_F(AuditRouteTest, EventsAreNewestFirstWithoutSnippets) {
    fill(4);
    start_with_store();
    Reply r = get("/ui/audit/recent?limit=2");
    // fill puts event 0 at now and event 1 a minute earlier, and these are the two newest.
    const std::string t0 = storage::format_stored_time(clocks_.wall()());
    const std::string t1 = storage::format_stored_time(clocks_.wall()() - 1min);
    const std::string want =
        R"J({"available":true,"events":[{"action":"Block","app":"unknown","domain":"Chat.Example (Report.pdf)",)J"
        R"J("event_type":"request","findings":[{"category":"Secret","match_name":"fake","severity":"HIGH"}],)J"
        R"J("timestamp":")J" +
        t0 +
        R"J("},{"action":"Allow","app":"unknown","domain":"other.example",)J"
        R"J("event_type":"request","findings":[],"timestamp":")J" +
        t1 +
        R"J("}],"has_more":true,"offset":0,)J"
        R"J("returned":2,"total_matching":4,"window_days":7})J";
    EXPECT_EQ(r.body, want);
    // Finding snippets never reach the console response.
    EXPECT_EQ(r.body.find("secret-snippet"), std::string::npos);
}

TEST_F(AuditRouteTest, ExportsInEveryFormat) {
    fill(3);
    start_with_store();
    Reply js = get("/ui/audit/export");
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "application/json");
    EXPECT_EQ(js.header("content-disposition"), R"(attachment; filename="nimbrel-audit-export.json")");
    // The export must equal the store's own 30-day query, which excludes the 40-day-old event and
    // the other tenant.
    auto events = store_->query_events_blocking("t", audit_window(clocks_.wall()(), 30).first, clocks_.wall()());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ(js.body, storage::export_json(*events).value());

    Reply csv = get("/ui/audit/export?format=csv&days=1");
    EXPECT_EQ(csv.header("content-type"), "text/csv");
    EXPECT_EQ(csv.header("content-disposition"), R"(attachment; filename="nimbrel-audit-export.csv")");
    // All three events are within minutes of now, so the 1-day CSV holds the same events as the
    // 30-day set.
    EXPECT_EQ(csv.body, storage::export_csv(*events));

    Reply sig = get("/ui/audit/export?format=signed");
    EXPECT_EQ(sig.header("content-disposition"), R"(attachment; filename="nimbrel-audit-export.signed.json")");
    // The signed export embeds the signature over the events JSON, while the key appears neither
    // in the body nor in the logs.
    EXPECT_NE(sig.body.find(storage::sign_events_json(storage::events_to_json(*events).value(), "the-export-key")),
              std::string::npos);
    EXPECT_EQ(sig.body.find("the-export-key"), std::string::npos);
    EXPECT_FALSE(logged("the-export-key"));

    // Format names are case-sensitive: "JSON" is refused like "xml".
    for (std::string f : {"xml", "JSON"}) {
        Reply bad = get("/ui/audit/export?format=" + f);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, "unknown export format '" + f + "' (expected json|csv|signed)");
        EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(get("/ui/audit/export?days=x").status, 400);
}

TEST_F(AuditRouteTest, QueryFailuresAreReportedWithoutFailingTheRoute) {
    start_with_store();
    // Dropping the table makes every later query fail.
    ASSERT_TRUE(store_->pool().execute("DROP TABLE audit_events"));
    EXPECT_EQ(get("/ui/audit/recent").body,
              R"({"available":true,"error":"failed to read local audit history","events":[]})");
    EXPECT_TRUE(logged("WARN nimbrel_local_api: local API: /ui/audit/recent query failed: querying audit events"));
    // Gives 500 despite the invalid format, so the export query runs before the format is checked.
    Reply ex = get("/ui/audit/export?format=xml");
    EXPECT_EQ(ex.status, 500);
    EXPECT_EQ(ex.body, "failed to read audit events");
    EXPECT_TRUE(logged("WARN nimbrel_local_api: local API: audit export query failed: "));
}

}  // namespace
}  // namespace nimbrel::local_api::test
