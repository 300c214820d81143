#include <gtest/gtest.h>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/service/settings.hpp"

using namespace nimbrel;
using namespace nimbrel::service;

namespace {
config::AgentConfig sample_config() {
    config::AgentConfig c;
    c.audit_retention_days = 30;
    c.tenant_id = "acme";
    c.upstream_base_url = "https://cfg.example";
    c.upstream_api_key = "cfg-key";
    c.mcp_upstream_base_url = "https://mcp.cfg.example";
    return c;
}
}  // namespace

TEST(ResolveSettings, DefaultsWithNothingSet) {
    auto s = resolve_settings(EnvSnapshot::from({}), config::AgentConfig{});
    EXPECT_EQ(s.retention_days, 90);
    EXPECT_EQ(s.poll_secs, 30u);
    EXPECT_EQ(s.upstream_base_url, "https://api.openai.com");
    EXPECT_EQ(s.upstream_api_key, std::nullopt);
    EXPECT_EQ(s.tenant_id, "default");
    EXPECT_EQ(s.audit_db_location, data_path("audit.db"));
    EXPECT_EQ(s.audit_max_events, 500000);
    EXPECT_EQ(s.request_body_budget, 512u << 20);
    EXPECT_EQ(s.gateway_bind, "127.0.0.1:8844");
    EXPECT_EQ(s.metrics_bind, "127.0.0.1:8846");
    EXPECT_EQ(s.connect_proxy_bind, "127.0.0.1:8845");
    EXPECT_EQ(s.local_api_bind, "127.0.0.1:8847");
    EXPECT_EQ(s.gateway_tls.kind, TlsPair::Kind::None);
    ASSERT_EQ(s.extension_origins.size(), 1u);
    EXPECT_EQ(s.extension_origins[0], default_extension_origin());
    EXPECT_EQ(s.extension_origins[0].size(), std::string("chrome-extension://").size() + 32);
    EXPECT_EQ(s.local_api_shared_secret, std::nullopt);
}

TEST(ResolveSettings, EnvironmentOverConfiguration) {
    struct Case {
        std::map<std::string, std::string> env;
        std::function<void(const StartupSettings&)> check;
        const char* what;
    };
    const Case cases[] = {
        {{},
         [](auto& s) {
             EXPECT_EQ(s.tenant_id, "acme");
             EXPECT_EQ(s.retention_days, 30);
         },
         "config values"},
        {{{"NIMBREL_TENANT_ID", ""}}, [](auto& s) { EXPECT_EQ(s.tenant_id, ""); }, "empty tenant is a tenant"},
        {{{"NIMBREL_UPSTREAM_BASE_URL", ""}},
         [](auto& s) { EXPECT_EQ(s.upstream_base_url, ""); },
         "empty upstream wins"},
        {{{"NIMBREL_UPSTREAM_API_KEY", "env-key"}}, [](auto& s) { EXPECT_EQ(s.upstream_api_key, "env-key"); }, "key"},
        {{},
         [](auto& s) {
             EXPECT_EQ(s.upstream_api_key, "cfg-key");
             EXPECT_EQ(s.mcp_upstream_base_url, "https://mcp.cfg.example");
         },
         "config key"},
        {{{"NIMBREL_MCP_UPSTREAM_BASE_URL", ""}}, [](auto& s) { EXPECT_EQ(s.mcp_upstream_base_url, ""); }, "empty mcp"},
        {{{"NIMBREL_AUDIT_RETENTION_DAYS", "-5"}}, [](auto& s) { EXPECT_EQ(s.retention_days, -5); }, "negative days"},
        {{{"NIMBREL_AUDIT_RETENTION_DAYS", "1e3"}}, [](auto& s) { EXPECT_EQ(s.retention_days, 30); }, "bad days"},
        {{{"NIMBREL_AUDIT_MAX_EVENTS", "1e3"}}, [](auto& s) { EXPECT_EQ(s.audit_max_events, 500000); }, "exponent"},
        {{{"NIMBREL_AUDIT_MAX_EVENTS", "10 00"}}, [](auto& s) { EXPECT_EQ(s.audit_max_events, 500000); }, "space"},
        {{{"NIMBREL_AUDIT_MAX_EVENTS", "+12"}}, [](auto& s) { EXPECT_EQ(s.audit_max_events, 12); }, "plus"},
        {{{"NIMBREL_REQUEST_BODY_BUDGET_BYTES", "1048576"}},
         [](auto& s) { EXPECT_EQ(s.request_body_budget, 1u << 20); },
         "budget"},
        {{{"NIMBREL_REQUEST_BODY_BUDGET_BYTES", "0"}},
         [](auto& s) { EXPECT_EQ(s.request_body_budget, 512u << 20); },
         "no zero budget"},
        {{{"NIMBREL_REQUEST_BODY_BUDGET_BYTES", "-1"}},
         [](auto& s) { EXPECT_EQ(s.request_body_budget, 512u << 20); },
         "negative budget"},
        {{{"NIMBREL_CONFIG_POLL_INTERVAL_SECS", "0"}}, [](auto& s) { EXPECT_EQ(s.poll_secs, 0u); }, "zero poll"},
        {{{"NIMBREL_CONFIG_POLL_INTERVAL_SECS", "-1"}}, [](auto& s) { EXPECT_EQ(s.poll_secs, 30u); }, "negative poll"},
        {{{"NIMBREL_AUDIT_DB_PATH", "postgres://u:p@h/db"}},
         [](auto& s) { EXPECT_EQ(s.audit_db_location, "postgres://u:p@h/db"); },
         "db"},
        {{{"NIMBREL_PROXY_TLS_KEY_PATH", "/k"}},
         [](auto& s) { EXPECT_EQ(s.gateway_tls.kind, TlsPair::Kind::Half); },
         "half pair"},
        {{{"NIMBREL_PROXY_TLS_CERT_PATH", ""}, {"NIMBREL_PROXY_TLS_KEY_PATH", ""}},
         [](auto& s) {
             EXPECT_EQ(s.gateway_tls.kind, TlsPair::Kind::Both);
             EXPECT_EQ(s.gateway_tls.cert_path, "");
         },
         "empty pair"},
        {{{"NIMBREL_LOCAL_API_TLS_CERT_PATH", "/c"}},
         [](auto& s) { EXPECT_EQ(s.local_api_tls.kind, TlsPair::Kind::Half); },
         "api half"},
        {{{"NIMBREL_EXTENSION_ORIGINS", " chrome-extension://a ,, \xc2\xa0moz-extension://b\t"}},
         [](auto& s) {
             EXPECT_EQ(s.extension_origins, (std::vector<std::string>{"chrome-extension://a", "moz-extension://b"}));
         },
         "origins"},
        {{{"NIMBREL_EXTENSION_ORIGINS", ""}}, [](auto& s) { EXPECT_TRUE(s.extension_origins.empty()); }, "no origins"},
        {{{"NIMBREL_LOCAL_API_SHARED_SECRET", ""}},
         [](auto& s) { EXPECT_EQ(s.local_api_shared_secret, ""); },
         "empty secret signs"},
        {{{"NIMBREL_PROXY_BIND_ADDR", "localhost:8844"}},
         [](auto& s) { EXPECT_EQ(s.gateway_bind, "localhost:8844"); },
         "kept as text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(resolve_settings(EnvSnapshot::from(c.env), sample_config()));
    }
}
