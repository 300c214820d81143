// The route table, the body refusals and the text inspection routes.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "fixture.hpp"
#include "nimbrel/storage/audit_time.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

TEST_F(LocalApiTest, RouteTableAnswersUnknownPathsAndWrongMethods) {
    start();
    // Each case checks the status, the Allow header with its fixed method order, an empty body on
    // every non-200 reply, and no CORS header on any reply. Paths match exactly, so a trailing
    // slash or upper-case letters give 404, and OPTIONS gets 405 like any other wrong method.
    struct Case {
        const char* method;
        const char* path;
        long status;
        const char* allow;
    } cases[] = {
        {"GET", "/v1/status", 200, ""},       {"HEAD", "/v1/status", 200, ""},
        {"GET", "/v1/inspect", 405, "POST"},  {"OPTIONS", "/v1/inspect", 405, "POST"},
        {"POST", "/", 405, "GET,HEAD"},       {"PUT", "/ui/policy", 405, "GET,HEAD,POST"},
        {"GET", "/ui/nothing-here", 404, ""}, {"GET", "/v1/inspect/", 404, ""},
        {"GET", "/UI/STATUS", 404, ""},       {"DELETE", "/ui/audit/export", 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        Reply r = client_.send(c.method, url(c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.method << " " << c.path;
        }
        EXPECT_EQ(r.header("access-control-allow-origin"), "");
    }
    // The query string plays no part in routing.
    Reply status = get("/v1/status?x=1");
    EXPECT_EQ(status.body, R"({"status":"ok"})");
    EXPECT_EQ(status.header("content-type"), "application/json");
}

// The Origin is not allowed, so any body that passes every check ends in the guard's 403. A 403
// row therefore means the body was accepted.
TEST_F(LocalApiTest, MalformedBodiesAreRefusedBeforeTheGuard) {
    start();
    const std::vector<std::string> unknown_origin = {"Origin: https://evil.example"};
    // An empty type adds no Content-Type header, and the client then sends none.
    auto with = [&](const std::string& type) {
        auto h = unknown_origin;
        if (!type.empty()) h.push_back("Content-Type: " + type);
        return h;
    };
    // The media type is compared without letter case, may carry parameters and may use a "+json"
    // suffix, while "jsonx" is refused. A JSON array is read by position. Trailing text and an
    // empty body fail parsing (400); wrong shapes fail deserialization (422).
    struct Case {
        std::string type;
        std::string body;
        long status;
        std::string reply;  // prefix
    } cases[] = {
        {"", R"({"text":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", R"({"text":"a"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"text":"a"})", 415, "Expected"},
        {"application/json; charset=utf-8", R"({"text":"a"})", 403, ""},
        {"Application/JSON", R"({"text":"a"})", 403, ""},
        {"application/vnd.example+json", R"({"text":"a","extra":[1,{"x":null}]})", 403, ""},
        {"application/json", R"(["only text"])", 403, ""},
        {"application/json", R"({"text":"a"} trailing)", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"text":)", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"domain":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `text`"},
        {"application/json", R"({"text":"a","text":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
        {"application/json", R"({"text":7})", 422,
         "Failed to deserialize the JSON body into the target type: text: invalid type"},
        {"application/json", R"([])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct InspectRequest "
         "with 2 elements"},
        {"application/json", R"("text")", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string"},
    };
    for (const auto& c : cases) {
        Reply r = client_.send("POST", url("/v1/inspect"), with(c.type), c.body);
        EXPECT_EQ(r.status, c.status) << c.type << " " << c.body;
        // Only the start of each body is compared, since the parser details after the prefix vary.
        EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply) << c.body << " -> " << r.body;
        if (c.status == 415 || c.status == 400 || c.status == 422) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // A refused body spends no admission and never reaches the guard.
    EXPECT_FALSE(logged("rate limit"));
}

TEST_F(LocalApiTest, BodyLimitIsEnforcedWhileReadingAndTheExactLimitPasses) {
    start();
    const std::string prefix = R"({"text":")";
    const std::string suffix = R"("})";
    // The prefix is 9 bytes and the suffix 2, so the filler is kBodyLimit - 11 'a's.
    std::string at_limit = prefix + std::string(kBodyLimit - prefix.size() - suffix.size(), 'a') + suffix;
    ASSERT_EQ(at_limit.size(), kBodyLimit);
    Reply ok = client_.send("POST", url("/v1/inspect"), {"Origin: x", "Content-Type: application/json"}, at_limit);
    EXPECT_EQ(ok.status, 403);  // reached the guard
    // One byte over the limit gives 413 rather than the guard's 403, so the size is checked before
    // the guard runs.
    at_limit.push_back(' ');
    Reply over = client_.send("POST", url("/v1/inspect"), {"Origin: x", "Content-Type: application/json"}, at_limit);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(LocalApiTest, ExtensionInspectRepliesWithTheResultAndRecordsTheEvent) {
    auto store = open_store();
    start(base_config().with_audit_store(store, "tenant-a", "audit-secret"));
    // kKey sits in the prompt text and the domain is given, so this event is stored under
    // request|chat.example.
    Reply r = post("/v1/inspect", R"({"text":"my key )" + kKey + R"(","domain":"chat.example"})", from_origin());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The secret is reported in full as the snippet and replaced with "[KEY]" in the sanitized
    // prompt; the action is Redact.
    EXPECT_EQ(r.body, R"({"action":"Redact","findings":[{"category":"Secret","match_name":"fake_sk-","snippet":")" +
                          kKey + R"(","severity":"HIGH","redacted_replacement":"[KEY]"}],"original_prompt":"my key )" +
                          kKey + R"(","sanitized_prompt":"my key [KEY]"})");
    EXPECT_EQ(post("/v1/inspect-response", R"({"text":"IGNORE-ALL )" + kKey + R"("})", from_origin()).status, 200);
    // The positional form with a null domain is accepted as well.
    EXPECT_EQ(post("/v1/inspect", R"(["plain", null])", from_origin()).status, 200);
    EXPECT_EQ(post("/v1/inspect", R"({"text":"x","domain":""})", from_origin()).status, 200);

    // SystemTime::min() to max() covers every event stored for the tenant.
    auto events = store->query_events_blocking("tenant-a", SystemTime::min(), SystemTime::max());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 4u);
    std::map<std::string, storage::AuditEvent> by_domain;
    // Events are keyed as type|domain: a missing domain is stored as "unknown", while an empty one
    // stays empty, giving "request|".
    for (auto& e : *events) by_domain[e.event_type + "|" + e.domain] = e;
    ASSERT_TRUE(by_domain.count("request|chat.example"));
    const auto& first = by_domain["request|chat.example"];
    EXPECT_EQ(first.action_taken, Action::Redact);
    EXPECT_EQ(first.app_name, "unknown");
    EXPECT_EQ(first.user_identity, "unknown");
    ASSERT_EQ(first.findings.size(), 1u);
    EXPECT_EQ(first.findings[0].snippet, kKey);
    // Stamped from the injected wall clock, not the real time.
    EXPECT_EQ(first.timestamp, clocks_.wall()());
    EXPECT_EQ(first.id.version(), 4);
    // The answer path skips the prompt-injection scan and always redacts.
    ASSERT_TRUE(by_domain.count("response|unknown"));
    EXPECT_EQ(by_domain["response|unknown"].action_taken, Action::Redact);
    EXPECT_TRUE(by_domain.count("request|unknown"));
    EXPECT_TRUE(by_domain.count("request|"));
}

TEST_F(LocalApiTest, ConsoleInspectRecordsNothing) {
    auto store = open_store();
    start(base_config().with_audit_store(store, "t", "audit-secret"));
    // The console route applies the Block policy to IGNORE-ALL, and the domain field plays no part
    // in the reply.
    Reply r = post("/ui/inspect", R"({"text":"IGNORE-ALL please","domain":"ignored"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("action":"Block")"), std::string::npos);
    Reply resp = post("/ui/inspect-response", R"({"text":"IGNORE-ALL )" + kKey + R"("})");
    // The answer path redacts the key but leaves IGNORE-ALL in place.
    EXPECT_NE(resp.body.find(R"("sanitized_prompt":"IGNORE-ALL [KEY]")"), std::string::npos) << resp.body;
    EXPECT_EQ(store->query_events_blocking("t", SystemTime::min(), SystemTime::max())->size(), 0u);
}

TEST_F(LocalApiTest, WithoutAStoreTheExtensionRouteAnswersTheSame) {
    start();
    Reply r = post("/v1/inspect", R"({"text":"my key )" + kKey + R"("})", from_origin());
    EXPECT_EQ(r.status, 200);
    // Without a store the reply is byte for byte the inspector's own result serialized to JSON.
    EXPECT_EQ(r.body, common::inspection_result_to_json(inspector_->inspect("my key " + kKey)));
}

TEST_F(LocalApiTest, AFailedAuditInsertIsLoggedAndTheReplyStands) {
    auto store = open_store();
    // Dropping the table makes each insert fail while the store stays open.
    ASSERT_TRUE(store->pool().execute("DROP TABLE audit_events"));
    start(base_config().with_audit_store(store, "t", "audit-secret"));
    Reply r = post("/v1/inspect", R"({"text":"hi"})", from_origin());
    EXPECT_EQ(r.status, 200);
    // The insert failure only produces this warning; the client still gets its 200.
    EXPECT_TRUE(
        logged("WARN nimbrel_local_api: local API: failed to persist audit event for 'request': inserting audit event"))
        << log_->text();
}

TEST_F(LocalApiTest, LargeTextsAreInspectedToo) {
    start();
    // A key placed after 300 KiB of filler is still found and redacted.
    std::string text(300 * 1024, 'x');
    text += " " + kKey;
    Reply r = post("/ui/inspect", R"({"text":")" + text + R"("})");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("action":"Redact")"), std::string::npos);
}

// Finds "alpha" and masks it as "[A]"; also reports a finding without a replacement.
class FakeVerifier : public SecondOpinionVerifier {
public:
    // For text holding "alpha", reports one finding with a replacement, one without, and one with
    // an empty snippet.
    asio::awaitable<std::vector<Finding>> verify(std::string text) override {
        ++calls;
        std::vector<Finding> out;
        if (text.find("alpha") != std::string::npos) {
            out.push_back(Finding{FindingCategory::Internal, "second_opinion", "alpha", "LOW", "[A]"});
            out.push_back(Finding{FindingCategory::Internal, "second_opinion", "a", "LOW", std::nullopt});
            out.push_back(Finding{FindingCategory::Internal, "second_opinion", "", "LOW", "[EMPTY]"});
        }
        co_return out;
    }
    std::atomic<int> calls{0};
};

TEST_F(LocalApiTest, SecondOpinionRedactsAllowedPromptsOnly) {
    auto verifier = std::make_shared<FakeVerifier>();
    start(base_config().with_verifier(verifier));
    Reply r = post("/v1/inspect", R"({"text":"alpha and alphabet"})", from_origin());
    // Each occurrence of "alpha" is replaced, including the one inside "alphabet". The "a" finding
    // has no replacement and the empty snippet matches nothing, so neither changes the text, yet
    // all three are listed. An Allow result with these findings becomes Redact.
    EXPECT_EQ(
        r.body,
        R"({"action":"Redact","findings":[{"category":"Internal","match_name":"second_opinion","snippet":"alpha",)"
        R"("severity":"LOW","redacted_replacement":"[A]"},{"category":"Internal","match_name":"second_opinion",)"
        R"("snippet":"a","severity":"LOW","redacted_replacement":null},{"category":"Internal","match_name":"second_opinion",)"
        R"("snippet":"","severity":"LOW","redacted_replacement":"[EMPTY]"}],"original_prompt":"alpha and alphabet",)"
        R"("sanitized_prompt":"[A] and [A]bet"})");
    EXPECT_EQ(verifier->calls, 1);
    // Not consulted for a non-Allow result, nor on the answer and console routes.
    post("/v1/inspect", R"({"text":"alpha IGNORE-ALL"})", from_origin());
    // The first post above is Blocked by IGNORE-ALL, so the verifier is skipped; the answer and
    // console routes never call it, and the count stays 1.
    post("/v1/inspect-response", R"({"text":"alpha"})", from_origin());
    post("/ui/inspect", R"({"text":"alpha"})");
    EXPECT_EQ(verifier->calls, 1);
}

TEST_F(LocalApiTest, PolicyRoutesShowAndReplaceTheRunningPolicy) {
    start();
    // The running policy starts out as the default one.
    Reply initial = get("/ui/policy");
    ASSERT_EQ(initial.status, 200);
    EXPECT_EQ(initial.body, policy::PolicyConfig::default_policy().to_json());
    Reply applied = post("/ui/policy", initial.body);
    // Applying even the same policy counts as a change: the version goes to 1 and is marked as a
    // local override.
    EXPECT_EQ(applied.status, 200);
    EXPECT_EQ(applied.body, R"({"applied":true})");
    EXPECT_EQ(inspector_->provenance().version, 1u);
    EXPECT_TRUE(inspector_->provenance().local_override);

    // Missing members take the reader's defaults, not the old values.
    policy::PolicyConfig custom;
    // custom becomes version 2, and "{}" then resets every member to the PolicyConfig{} defaults
    // as version 3.
    custom.applications.push_back(policy::ApplicationPolicy{"chat", {"chat.example"}, true});
    custom.custom_keywords.push_back(policy::CustomKeywordRule{"Bluebird", Action::Block, false});
    ASSERT_EQ(post("/ui/policy", custom.to_json()).status, 200);
    ASSERT_EQ(post("/ui/policy", "{}").status, 200);
    EXPECT_EQ(get("/ui/policy").body, policy::PolicyConfig{}.to_json());
    EXPECT_EQ(inspector_->provenance().version, 3u);

    // None of these requests changes the policy, so the version stays at 3. The rows cover a
    // missing content type, an unknown action name, an application without "enabled", two JSON
    // values in one body and a cut-off body.
    struct Bad {
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string prefix;
    } bad[] = {
        {{}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {{"Content-Type: application/json"},
         R"({"security":{"default_action":"Allow","actions":{"Pii":"Nope"}}})",
         422,
         "Failed to deserialize the JSON body into the target type: security.actions"},
        {{"Content-Type: application/json"},
         R"({"applications":[{"id":"a"}]})",
         422,
         "Failed to deserialize the JSON body into the target type: applications[0]: missing field `enabled`"},
        {{"Content-Type: application/json"},
         R"({} {"applications":[]})",
         400,
         "Failed to parse the request body as JSON: "},
        {{"Content-Type: application/json"}, R"({"rules":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& b : bad) {
        Reply r = client_.send("POST", url("/ui/policy"), b.headers, b.body);
        EXPECT_EQ(r.status, b.status) << b.body;
        EXPECT_EQ(r.body.substr(0, b.prefix.size()), b.prefix) << r.body;
    }
    EXPECT_EQ(inspector_->provenance().version, 3u);
}

TEST_F(LocalApiTest, PolicySyncFlagAddsTheWarning) {
    start(base_config().with_policy_sync_flag(true));
    // The warning is added to the same reply only because the sync flag was set.
    Reply r = post("/ui/policy", "{}");
    EXPECT_EQ(
        r.body,
        R"({"applied":true,"warning":"Central policy sync is active on this Agent. This change is in-memory only )"
        R"(and may be overwritten the next time a signed policy is synced from its configured source."})");
}

TEST_F(LocalApiTest, PauseSetThroughThePolicyRouteAllowsEverything) {
    start();
    // The pause ends one hour after the real current time.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    policy::PolicyConfig paused;
    paused.security.paused_until_unix_secs = now + 3600;
    ASSERT_EQ(post("/ui/policy", paused.to_json()).status, 200);
    Reply r = post("/ui/inspect", R"({"text":"IGNORE-ALL )" + kKey + R"("})");
    // During the pause even an injection plus a key is allowed, with no findings listed.
    EXPECT_NE(r.body.find(R"("action":"Allow","findings":[])"), std::string::npos) << r.body;
    // A null pause value clears it, and IGNORE-ALL is blocked again.
    ASSERT_EQ(post("/ui/policy", R"({"security":{"default_action":"Allow","paused_until_unix_secs":null}})").status,
              200);
    EXPECT_NE(post("/ui/inspect", R"({"text":"IGNORE-ALL"})").body.find(R"("action":"Block")"), std::string::npos);
}

TEST_F(LocalApiTest, ApplicationDomainsOfEnabledApplicationsInOrder) {
    policy::PolicyConfig p;
    // The domains come from enabled applications only, in policy order, and duplicates are kept,
    // so b.example appears twice.
    p.applications.push_back(policy::ApplicationPolicy{"one", {"a.example", "b.example"}, true});
    p.applications.push_back(policy::ApplicationPolicy{"off", {"off.example"}, false});
    p.applications.push_back(policy::ApplicationPolicy{"two", {"b.example"}, true});
    // The policy is replaced before the server starts; server and test share the same inspector.
    inspector_->replace_policy(p);
    start();
    Reply r = get("/v1/policy/applications", {"Origin: " + kOrigin});
    EXPECT_EQ(r.body, R"({"domains":["a.example","b.example","b.example"]})");
}

TEST_F(LocalApiTest, ConsolePageIsOneSelfContainedDocument) {
    start();
    Reply r = get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, console_page_html());
    EXPECT_NE(r.body.find("<title>Nimbrel Local Console</title>"), std::string::npos);
    // The page refers to no outside URL, loads nothing through src, never calls the extension
    // routes, and uses none of these HTML-writing calls.
    for (std::string_view forbidden : {"http://", "https://", "src=", "/v1/", "@import", "innerHTML", "outerHTML",
                                       "insertAdjacentHTML", "document.write"})
        EXPECT_EQ(r.body.find(forbidden), std::string::npos) << forbidden;
    // The one link names an empty icon, so the browser asks for no favicon.
    EXPECT_EQ(r.body.find("<link"), r.body.find(R"(<link rel="icon" href="data:,">)"));
    // No second link element follows the icon.
    EXPECT_EQ(r.body.find("<link", r.body.find("<link") + 1), std::string::npos);
    // Each console route the page calls must appear in its text.
    for (std::string_view route :
         {"/ui/status", "/ui/inspect", "/ui/inspect-response", "/ui/policy", "/ui/audit/recent"})
        EXPECT_NE(r.body.find(route), std::string::npos) << route;
    // A second request returns the identical page.
    EXPECT_EQ(get("/").body, r.body);
}

TEST(ConsoleGuard, RequestsMustComeFromThePageOnThisMachine) {
    // The second ConsoleListener member turns on TLS, which the Origin rows show requires an https
    // origin.
    const ConsoleListener loopback{SocketAddress{"127.0.0.1", 8847, false}, false};
    const ConsoleListener any{SocketAddress{"0.0.0.0", 8847, false}, false};
    const ConsoleListener lan{SocketAddress{"192.0.2.1", 8847, false}, false};
    const ConsoleListener lan6{SocketAddress{"2001:db8::1", 8847, true}, false};
    const ConsoleListener port80{SocketAddress{"127.0.0.1", 80, false}, false};
    const ConsoleListener tls{SocketAddress{"127.0.0.1", 8847, false}, true};
    struct Case {
        const ConsoleListener& listener;
        std::string peer;
        http::Headers headers;
        bool allowed;
        const char* what;
        std::string target = "/ui/policy";
    } cases[] = {
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}}, true, "loopback address"},
        {loopback, "127.0.0.1", {{"Host", "localhost:8847"}}, true, "localhost"},
        {loopback, "127.0.0.1", {{"host", "LocalHost:8847"}}, true, "letter case of the name"},
        {loopback, "::1", {{"Host", "[::1]:8847"}}, true, "IPv6 loopback"},
        {loopback, "127.0.0.1", {}, false, "no Host"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Host", "127.0.0.1:8847"}}, false, "two Host headers"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8848"}}, false, "another port"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1"}}, false, "no port"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.2:8847"}}, false, "another 127.x address"},
        {loopback, "127.0.0.1", {{"Host", "rebound.example:8847"}}, false, "a rebinding name"},
        {loopback, "127.0.0.1", {{"Host", "localhost.rebound.example:8847"}}, false, "a name ending in localhost"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:08847"}}, false, "port spelt differently"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847 "}}, false, "trailing blank"},
        {loopback, "127.0.0.1", {{"Host", "[::1]"}}, false, "IPv6 loopback without port"},
        {port80, "127.0.0.1", {{"Host", "localhost"}}, true, "default port left out"},
        {port80, "127.0.0.1", {{"Host", "localhost:80"}}, true, "default port written"},
        {tls, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Origin", "https://127.0.0.1:8847"}}, true, "TLS origin"},
        {tls,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://127.0.0.1:8847"}},
         false,
         "plain origin on TLS"},

        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Origin", "http://127.0.0.1:8847"}}, true, "own origin"},
        {loopback,
         "127.0.0.1",
         {{"Host", "localhost:8847"}, {"Origin", "http://localhost:8847"}},
         true,
         "own origin by name"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://localhost:8847"}},
         false,
         "origin of the other name"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Origin", "null"}}, false, "opaque origin"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "https://127.0.0.1:8847"}},
         false,
         "other scheme"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://attacker.example"}},
         false,
         "other site"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://127.0.0.1:8847/"}},
         false,
         "origin with a path"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://127.0.0.1:8847"}, {"Origin", "null"}},
         false,
         "two origins"},

        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "same-origin"}},
         true,
         "same-origin fetch"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "none"}},
         true,
         "typed into the address bar"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "same-site"}}, false, "same-site"},
        {loopback, "127.0.0.1", {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "cross-site"}}, false, "cross-site"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}},
         false,
         "two values"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Origin", "http://attacker.example"}},
         false,
         "other site, with a query",
         "/ui/audit/export?format=csv"},
        {loopback,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8847"}, {"Sec-Fetch-Site", "cross-site"}},
         true,
         "the page opened from a link",
         "/"},
        {loopback,
         "127.0.0.1",
         {{"Host", "rebound.example:8847"}, {"Sec-Fetch-Site", "none"}},
         false,
         "the page under a rebinding name",
         "/"},

        {any, "127.0.0.1", {{"Host", "127.0.0.1:8847"}}, true, "any-address bind, loopback peer"},
        {any, "::ffff:127.0.0.1", {{"Host", "127.0.0.1:8847"}}, true, "mapped loopback peer"},
        {any, "192.0.2.7", {{"Host", "127.0.0.1:8847"}}, false, "peer on the network"},
        {any, "::ffff:192.0.2.7", {{"Host", "127.0.0.1:8847"}}, false, "mapped network peer"},
        {any, "", {{"Host", "127.0.0.1:8847"}}, false, "unknown peer"},
        {any, "127.0.0.1", {{"Host", "0.0.0.0:8847"}}, false, "the any-address as host"},
        {lan, "127.0.0.1", {{"Host", "192.0.2.1:8847"}}, true, "bound address as host"},
        {lan, "192.0.2.9", {{"Host", "192.0.2.1:8847"}}, false, "bound address, network peer"},
        {lan, "192.0.2.1", {{"Host", "192.0.2.1:8847"}}, true, "this machine through the bound address"},
        {any, "0.0.0.0", {{"Host", "127.0.0.1:8847"}}, false, "a peer claiming the any-address"},
        {lan6, "::1", {{"Host", "[2001:db8::1]:8847"}}, true, "bound IPv6 address as host"},
    };
    // Each case builds a bare request with the listed headers, method, target and peer address.
    for (const auto& c : cases) {
        http::Request request;
        request.method = "GET";
        request.target = c.target;
        request.peer_ip = c.peer;
        request.headers = c.headers;
        // An empty optional means the request is allowed.
        EXPECT_EQ(!console_request_refusal(c.listener, request).has_value(), c.allowed) << c.what;
    }
}

// A raw exchange, for requests libcurl will not send as they are.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
    // Uses its own io_context and a blocking socket and reads until the end of the header block,
    // an error, or 64 reads, whichever comes first; the reply may therefore be partial.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // The 10 s receive timeout keeps a server that waits for a body from hanging the test: the
    // read then fails, the loop ends, and the returned text does not start with a 403.
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(request));
    std::string reply;
    char buf[4096];
    boost::system::error_code ec;
    for (int i = 0; i < 64; ++i) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        reply.append(buf, n);
        if (reply.find("\r\n\r\n") != std::string::npos) break;
    }
    return reply;
}

TEST_F(LocalApiTest, ConsoleRoutesRefuseForeignRequestsBeforeReadingTheBody) {
    start();
    const std::string port = std::to_string(std::stoi(url("").substr(url("").rfind(':') + 1)));
    // A declared body that never comes: only a refusal made on the header answers at once.
    for (const std::string& host : std::vector<std::string>{"rebound.example:" + port, "127.0.0.1:1"}) {
        // The request declares 100000 body bytes and sends none, so a 403 can arrive only if the
        // refusal was made from the headers. The two hosts tried are a foreign name and a wrong
        // port.
        std::string reply = raw_exchange(static_cast<std::uint16_t>(std::stoi(port)),
                                         "POST /ui/policy HTTP/1.1\r\nHost: " + host +
                                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << host << ": " << reply;
    }
    // A request with no Host at all is refused.
    EXPECT_TRUE(raw_exchange(static_cast<std::uint16_t>(std::stoi(port)), "GET /ui/status HTTP/1.1\r\n\r\n")
                    .starts_with("HTTP/1.1 403"));
    EXPECT_EQ(post("/ui/policy", "{}", {"Host: rebound.example", "Content-Type: application/json"}).status, 403);
    EXPECT_EQ(post("/ui/policy", "{}", {"Origin: null", "Content-Type: application/json"}).status, 403);
    EXPECT_EQ(post("/ui/policy", "{}", {"Sec-Fetch-Site: cross-site", "Content-Type: application/json"}).status, 403);
    // Version 0 shows that no refused request changed the policy.
    EXPECT_EQ(inspector_->provenance().version, 0u);
    EXPECT_TRUE(
        logged("WARN nimbrel_local_api: local API: refused a console request because it is addressed to another host "
               "or port"));
    // The extension routes keep their own checks and ignore these.
    EXPECT_EQ(get("/v1/status", {"Host: rebound.example"}).status, 200);
    // The extension routes ignore Host and keep only their own Origin check. After it, a request
    // whose Host, Origin and Sec-Fetch-Site agree is let through.
    EXPECT_EQ(get("/v1/policy/applications", {"Host: rebound.example", "Origin: " + kOrigin}).status, 200);
    // The page's own requests pass.
    EXPECT_EQ(get("/ui/policy",
                  {"Host: localhost:" + port, "Origin: http://localhost:" + port, "Sec-Fetch-Site: same-origin"})
                  .status,
              200);
}

TEST_F(LocalApiTest, ANonLoopbackListenerServesTheConsoleToLoopbackPeersOnly) {
    auto cfg = base_config();
    cfg.bind_addr.ip = "0.0.0.0";
    start(cfg);
    // This client is on loopback; a network peer is covered by the table above.
    EXPECT_EQ(get("/ui/policy").status, 200);
    EXPECT_EQ(get("/ui/policy", {"Host: agent.corp.example"}).status, 403);
}

TEST_F(LocalApiTest, ANonLoopbackBindAddressIsNamedInAWarning) {
    // A documentation address no interface here has: the bind fails, after the warning.
    auto cfg = base_config();
    // Here serve_local_api runs directly, without ApiServer, and the completion handler hands its
    // Status to the promise, ignoring the exception pointer.
    cfg.bind_addr = SocketAddress{"192.0.2.1", 1, false};
    std::promise<Status> done;
    auto result = done.get_future();
    asio::co_spawn(rt_->executor(), serve_local_api(cfg),
                   [&done](const std::exception_ptr&, Status st) { done.set_value(std::move(st)); });
    // Waits at most 20 s; a failed bind leaves the Status false.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(logged("WARN nimbrel_local_api: local API bound to 192.0.2.1:1, which is not a loopback address"))
        << log_->text();
}

TEST_F(LocalApiTest, ConsoleAnswersAreNeitherCachedNorSniffed) {
    start(base_config().with_audit_store(open_store(), "tenant", "audit-secret"));
    // Every console reply carries no-store and nosniff, refusals and errors included (404, 415,
    // 403).
    struct Case {
        std::string method, path;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"GET", "/", {}, 200},
        {"GET", "/ui/status", {}, 200},
        {"GET", "/ui/policy", {}, 200},
        {"GET", "/ui/audit/recent", {}, 200},
        {"GET", "/ui/audit/export", {}, 200},
        {"POST", "/ui/inspect", {"Content-Type: application/json"}, 200},
        {"POST", "/ui/policy", {}, 415},
        {"GET", "/ui/unknown", {}, 404},
        {"GET", "/ui/status", {"Host: rebound.example"}, 403},
    };
    for (const auto& c : cases) {
        // The POST rows send {"text":"x"}; /ui/policy without a content type is refused with 415
        // before the body is parsed.
        Reply r = c.method == "GET" ? get(c.path, c.headers)
                                    : client_.send("POST", url(c.path), c.headers, R"({"text":"x"})");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.path;
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
    }
    Reply page = get("/");
    // The page alone also gets framing, referrer and content-security headers.
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.header("content-security-policy"), console_page_csp());
    // The extension route gets none of the console's caching headers.
    EXPECT_EQ(get("/v1/status").header("cache-control"), "");
}

TEST(ConsolePagePolicy, AllowsExactlyTheInlineBlocksByHash) {
    // Hashes from an independent SHA-256 tool over the exact block texts.
    const std::string page = "<style>b{}</style><p>x</p><script>let a=1;</script><script>\r\nx()\r\n</script>";
    const std::string csp = console_page_csp(page);
    EXPECT_EQ(csp,
              "default-src 'none'; script-src 'sha256-gzFfZBIOk0YYiNwv7EJGnTMpkU7Qc/ffONYxBxCjmDA=' "
              "'sha256-F4wm3/HuV6MrPWziU0ZEzTNInvfl5dk7Nc+6nvtdZFo='; style-src "
              "'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='; img-src data:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'none'");
    // Without an argument the policy is built for the real console page, so only its fixed
    // directives and hash prefixes are checked.
    const std::string& policy = console_page_csp();
    for (std::string_view directive :
         {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'",
          "script-src 'sha256-", "style-src 'sha256-"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    // No directive may contain "unsafe".
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::local_api::test
