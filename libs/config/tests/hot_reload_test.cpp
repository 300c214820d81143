#include "nimbrel/config/hot_reload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../http/tests/loopback_server.hpp"
#include "nimbrel/config/config_source.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;
using http_test_support::LoopbackServer;

class FakeFirewall : public McpFirewall {
public:
    McpDecision evaluate(std::string_view, const McpToolCall&, SystemTime) override { return {}; }
    void set_policy(ToolPolicyConfig policy) override {
        if (throw_on_set) throw std::runtime_error("firewall broke");
        policies.push_back(std::move(policy));
    }
    std::vector<ToolPolicyConfig> policies;
    bool throw_on_set = false;
};

// Log lines without their time stamp: "INFO nimbrel_config: message fields".
class LogCapture {
public:
    LogCapture() {
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), sink_});
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (auto line : sink_->lines()) {
            line = line.substr(line.find(' ') + 1);
            line.erase(0, line.find_first_not_of(' '));
            out.push_back(line);
        }
        return out;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
};

const char* kLoadOnceWarn =
    "WARN nimbrel_config: configuration file changed tenant_id/upstream/provider settings — these are "
    "load-once-at-startup only and were NOT applied; restart the service to pick them up";
const char* kPolicyInfo = "INFO nimbrel_config: configuration hot-reload applied a new MCP tool policy";

std::string retention_info(std::int64_t days) {
    return "INFO nimbrel_config: configuration hot-reload applied a new audit retention period days=" +
           std::to_string(days);
}

TEST(ApplyConfigChange, DecisionTable) {
    AgentConfig base;
    auto with = [&](auto change) {
        AgentConfig c = base;
        change(c);
        return c;
    };
    ToolPolicyConfig strict{{"*"}, {}, 1, 10};
    struct Case {
        const char* name;
        AgentConfig fresh;
        bool firewall;
        std::vector<std::string> events;
        std::int64_t cell_after;
        std::size_t policies_set;
    };
    std::vector<Case> cases = {
        {"equal", base, true, {}, 30, 0},
        {"retention", with([](AgentConfig& c) { c.audit_retention_days = 60; }), true, {retention_info(60)}, 60, 0},
        {"negative retention",
         with([](AgentConfig& c) { c.audit_retention_days = -5; }),
         false,
         {retention_info(-5)},
         -5,
         0},
        {"tenant", with([](AgentConfig& c) { c.tenant_id = "acme"; }), true, {kLoadOnceWarn}, 30, 0},
        {"empty tenant differs from absent",
         with([](AgentConfig& c) { c.tenant_id = ""; }),
         true,
         {kLoadOnceWarn},
         30,
         0},
        {"several load-once settings give one line",
         with([](AgentConfig& c) {
             c.upstream_base_url = "http://127.0.0.1:1";
             c.upstream_api_key = "k";
             c.mcp_upstream_base_url = "http://127.0.0.1:2";
             c.providers.groq_api_key = "g";
         }),
         true,
         {kLoadOnceWarn},
         30,
         0},
        {"azure deployment",
         with([](AgentConfig& c) {
             c.providers.azure_openai = AzureOpenAiConfig{"e", "k", "v", {{"a", "b"}}};
         }),
         true,
         {kLoadOnceWarn},
         30,
         0},
        {"tool policy with firewall",
         with([&](AgentConfig& c) { c.mcp_tool_policy = strict; }),
         true,
         {kPolicyInfo},
         30,
         1},
        {"tool policy without firewall", with([&](AgentConfig& c) { c.mcp_tool_policy = strict; }), false, {}, 30, 0},
        {"all at once, in order",
         with([&](AgentConfig& c) {
             c.mcp_tool_policy.window_seconds = 61;
             c.audit_retention_days = 7;
             c.tenant_id = "t";
         }),
         true,
         {kPolicyInfo, retention_info(7), kLoadOnceWarn},
         7,
         1},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        logs.clear();
        RetentionDaysCell cell(30);  // as if NIMBREL_AUDIT_RETENTION_DAYS=30 had won at start-up
        auto fake = std::make_unique<FakeFirewall>();
        FakeFirewall* fw = fake.get();
        McpFirewallHandle handle = c.firewall ? std::make_shared<LockedMcpFirewall>(std::move(fake)) : nullptr;
        ASSERT_TRUE(apply_config_change(base, c.fresh, handle, cell)) << c.name;
        EXPECT_EQ(logs.events(), c.events) << c.name;
        EXPECT_EQ(cell.load(), c.cell_after) << c.name;
        if (c.firewall) {
            ASSERT_EQ(fw->policies.size(), c.policies_set) << c.name;
            if (c.policies_set) {
                EXPECT_EQ(fw->policies[0], c.fresh.mcp_tool_policy) << c.name;
            }
        }
    }
}

TEST(ApplyConfigChange, TakesTheFirewallLock) {
    auto fake = std::make_unique<FakeFirewall>();
    FakeFirewall* fw = fake.get();
    auto handle = std::make_shared<LockedMcpFirewall>(std::move(fake));
    AgentConfig fresh;
    fresh.mcp_tool_policy.max_calls_per_window = 3;

    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        (void)handle->with_lock([&](McpFirewall&) {
            std::unique_lock lk(m);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        });
    });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return held; });
    }
    std::atomic<bool> done{false};
    RetentionDaysCell cell(90);
    std::thread applier([&] {
        EXPECT_TRUE(apply_config_change(AgentConfig{}, fresh, handle, cell));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // waiting for the lock
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    applier.join();
    ASSERT_EQ(fw->policies.size(), 1u);
    EXPECT_EQ(fw->policies[0].max_calls_per_window, 3u);
}

TEST(ApplyConfigChange, PoisonedLockIsFatal) {
    auto fake = std::make_unique<FakeFirewall>();
    fake->throw_on_set = true;
    auto handle = std::make_shared<LockedMcpFirewall>(std::move(fake));
    AgentConfig fresh;
    fresh.mcp_tool_policy.allowed_tools = {"x"};
    RetentionDaysCell cell(90);
    auto first = apply_config_change(AgentConfig{}, fresh, handle, cell);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "mcp_firewall lock poisoned");
    EXPECT_TRUE(handle->poisoned());
    auto later = handle->with_lock([](McpFirewall&) {});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "mcp_firewall lock poisoned");
}

class SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
        dir_ = (scratch ? fs::path(scratch) : fs::temp_directory_path()) /
               ("config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        rt_ = runtime::Runtime::create(1, 1).value();
        options_.use_proxy_env = false;
        options_.total_timeout = std::chrono::milliseconds(5000);
    }
    void TearDown() override {
        rt_.reset();
        fs::remove_all(dir_);
    }
    std::string write(const char* name, std::string_view content) {
        auto p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    Result<std::string> fetch(const std::string& source) {
        return rt_->block_on(fetch_config_source(source, options_));
    }
    // One hot-reload cycle on the runtime; returns the log events it produced.
    std::vector<std::string> cycle(HotReloadState& state) {
        logs_.clear();
        auto st = rt_->block_on(config_hot_reload_cycle(state));
        EXPECT_TRUE(st);
        return logs_.events();
    }

    fs::path dir_;
    std::unique_ptr<runtime::Runtime> rt_;
    http::FetchOptions options_;
    LogCapture logs_;
};

TEST_F(SourceTest, ReadsFiles) {
    EXPECT_EQ(fetch(write("ok.json", "{\"tenant_id\":\"t\"}")).value(), "{\"tenant_id\":\"t\"}");
    auto bad = fetch(write("bad.json", "{\"tenant_id\":\"\xff\"}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    auto missing = fetch((dir_ / "absent.json").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fetch(dir_.string()));  // a directory
    EXPECT_FALSE(fetch(""));             // an empty source is a path that cannot be read
}

TEST_F(SourceTest, FetchesUrlsWhateverTheStatus) {
    LoopbackServer server([](const std::string& path) {
        if (path == "/ok") return LoopbackServer::answer(200, "{\"audit_retention_days\":5}");
        if (path == "/500") return LoopbackServer::answer(500, "{\"audit_retention_days\":6}");
        if (path == "/latin1") return LoopbackServer::answer(200, "{\"tenant_id\":\"caf\xe9\"}");
        return LoopbackServer::answer(404, "<html>not found</html>");
    });
    EXPECT_EQ(fetch(server.url("/ok")).value(), "{\"audit_retention_days\":5}");
    EXPECT_EQ(fetch(server.url("/500")).value(), "{\"audit_retention_days\":6}");
    EXPECT_EQ(fetch(server.url("/latin1")).value(), "{\"tenant_id\":\"caf\xEF\xBF\xBD\"}");
    EXPECT_EQ(fetch(server.url("/nope")).value(), "<html>not found</html>");
}

TEST_F(SourceTest, CyclesApplyGoodDocumentsAndWarnOnFailures) {
    LoopbackServer server([](const std::string& path) {
        if (path == "/500") return LoopbackServer::answer(500, "{\"audit_retention_days\":60}");
        return LoopbackServer::answer(404, "<html>not found</html>");
    });
    auto cell = RetentionDaysCell::create(30);
    HotReloadState state{server.url("/404"), 0, nullptr, cell, AgentConfig{}, options_};
    EXPECT_EQ(cycle(state), std::vector<std::string>{"WARN nimbrel_config: configuration hot-reload could not fetch " +
                                                     server.url("/404") + ": expected value at line 1 column 1"});
    // An error status with a valid document is used like any other answer.
    state.source = server.url("/500");
    EXPECT_EQ(cycle(state), std::vector<std::string>{retention_info(60)});
    EXPECT_EQ(cell->load(), 60);
    EXPECT_TRUE(cycle(state).empty());  // unchanged: silent

    // Files: invalid UTF-8 and a missing file are warnings that change nothing.
    state.source = write("c.json", "{\"tenant_id\":\"\xc3\x28\"}");
    auto w = cycle(state);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "WARN nimbrel_config: configuration hot-reload could not fetch " + state.source +
                        ": stream did not contain valid UTF-8");
    state.source = write("d.json", "{ \"audit_retention_days\" : 60, \"unknown\": [1, {}] }");
    EXPECT_TRUE(cycle(state).empty());  // same document, other spelling
    state.source = write("e.json", "{\"audit_retention_days\":60,\"tenant_id\":\"x\"}");
    EXPECT_EQ(cycle(state), std::vector<std::string>{kLoadOnceWarn});
    EXPECT_TRUE(cycle(state).empty());  // reported once
    state.source = write("f.json", "{\"audit_retention_days\":60}");
    EXPECT_EQ(cycle(state), std::vector<std::string>{kLoadOnceWarn});  // reverting is a change too
    EXPECT_EQ(cell->load(), 60);
}

TEST_F(SourceTest, LoggedUrlsHaveTheirPasswordMasked) {
    auto cell = RetentionDaysCell::create(90);
    options_.connect_timeout = std::chrono::milliseconds(500);
    HotReloadState state{"http://admin:hunter2@127.0.0.1:1/config.json", 0, nullptr, cell, AgentConfig{}, options_};
    auto w = cycle(state);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("could not fetch http://admin:***@127.0.0.1:1/config.json: "), std::string::npos) << w[0];
    EXPECT_EQ(w[0].find("hunter2"), std::string::npos);
}

TEST_F(SourceTest, SpawnedTaskPollsUntilItSeesTheChange) {
    auto path = write("config.json", "{\"audit_retention_days\":90}");
    auto cell = RetentionDaysCell::create(90);
    spawn_config_hot_reload(rt_->executor(), path, 0, nullptr, cell, AgentConfig{}, options_);
    write("config.json", "{\"audit_retention_days\":12}");
    // Bounded wait for the task's next cycle.
    for (int i = 0; i < 500 && cell->load() != 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cell->load(), 12);
}

TEST_F(SourceTest, FirstFetchWaitsOnePeriod) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::answer(200, "{}"); });
    auto cell = RetentionDaysCell::create(90);
    spawn_config_hot_reload(rt_->executor(), server.url("/c"), 3600, nullptr, cell, AgentConfig{}, options_);
    // A period of 0 next to it shows the runtime is polling meanwhile.
    spawn_config_hot_reload(rt_->executor(), server.url("/fast"), 0, nullptr, cell, AgentConfig{}, options_);
    for (int i = 0; i < 500 && server.requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(server.requests(), 3);
    EXPECT_EQ(server.requests_for("/c"), 0);
}

TEST(ConfigSource, SchemesAndPollInterval) {
    EXPECT_TRUE(is_url_source("http://x/"));
    EXPECT_TRUE(is_url_source("https://x/"));
    EXPECT_FALSE(is_url_source("HTTPS://x/"));
    EXPECT_FALSE(is_url_source(" https://x/"));
    EXPECT_FALSE(is_url_source("config.json"));

    EXPECT_EQ(parse_poll_interval(std::nullopt), 30u);
    EXPECT_EQ(parse_poll_interval("0"), 0u);
    EXPECT_EQ(parse_poll_interval("+15"), 15u);
    EXPECT_EQ(parse_poll_interval("18446744073709551615"), 18446744073709551615u);
    for (std::string_view bad : {"", "-1", "++1", "1.5", " 5", "5s", "18446744073709551616"})
        EXPECT_EQ(parse_poll_interval(bad), 30u) << bad;

    EXPECT_EQ(poll_period(0), std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(poll_period(30), std::chrono::seconds(30));
    EXPECT_EQ(poll_period(UINT64_MAX), std::chrono::steady_clock::duration::max());
    EXPECT_EQ(poll_period(9'300'000'000ull), std::chrono::steady_clock::duration::max());
}

}  // namespace
}  // namespace nimbrel::config
