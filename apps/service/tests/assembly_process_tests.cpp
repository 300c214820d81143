// Starts the real nimbrel-service with a controlled environment and checks
// its start-up order, its listeners and how it fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "service_process.hpp"

using namespace service_test;

TEST(Assembly, GoldenStartupLogAtInfo) {
    int gw = free_port(), m = free_port(), c = free_port(), l = free_port();
    auto env = ports_env(gw, m, c, l);
    env["NIMBREL_AUDIT_ENCRYPTION_SECRET"] = "golden-secret";
    env["COMPUTERNAME"] = "WS-1";
    Service svc("golden", env);
    ASSERT_TRUE(svc.wait_port(gw)) << svc.out() << svc.err();
    ASSERT_TRUE(svc.wait_port(m)) << svc.out() << svc.err();
    ASSERT_TRUE(svc.wait_port(c)) << svc.out() << svc.err();
    auto pd = (svc.dir() / "pd" / "Nimbrel").string();
    // scripts/setup.sh fetches the OCR runtime; the build puts it beside the program.
    const auto exe_dir = fs::path(NIMBREL_SERVICE_EXE).parent_path();
    ASSERT_TRUE(fs::exists(exe_dir / "libonnxruntime.so.1")) << "run scripts/setup.sh, then build again";
    const std::vector<std::string> expected = {
        "  INFO nimbrel_service: Starting Nimbrel Agent Service...",
        "  INFO nimbrel_service: Host: WS-1, OS: windows, Agent Version: 0.1.0",
        "  INFO nimbrel_ocr: loaded ONNX Runtime from " + (exe_dir / "libonnxruntime.so.1").string() +
            " (became active: true)",
        "  INFO nimbrel_service: on-device OCR ready (image uploads + scanned-PDF pages will be scanned)",
        ("  INFO nimbrel_service: no NIMBREL_CONFIG_SOURCE configured and no config.json found in the default data "
         "directory — using built-in defaults for MCP tool policy and audit retention, no hot reload"),
        ("  INFO nimbrel_service: no provider configuration found (env vars or config.json) — using single-upstream "
         "fallback only (NIMBREL_UPSTREAM_BASE_URL)"),
        "  INFO nimbrel_service: audit database opened at " + pd + "/audit.db (tenant=default)",
        "  INFO nimbrel_service: Nimbrel Agent Service initialization complete.",
        ("  WARN nimbrel_service: NIMBREL_CA_KEY_ENCRYPTION_SECRET not set — using an ephemeral CONNECT-proxy root CA "
         "regenerated on every restart. Fine for local dev; set this for any real deployment, or devices won't keep "
         "trusting the root cert across restarts."),
        "  INFO nimbrel_service: CONNECT-proxy root CA certificate available at " + pd +
            "/nimbrel-root-ca.pem — install this into the device's trust store (GPO/MDM) to enable browser "
            "interception",
    };
    auto got = svc.lines();
    ASSERT_GE(got.size(), expected.size() + 3) << svc.out();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
    // The listeners log in whatever order they bind.
    std::vector<std::string> listening(got.begin() + static_cast<long>(expected.size()), got.end());
    std::sort(listening.begin(), listening.end());
    auto has = [&](const std::string& s) {
        return std::find(listening.begin(), listening.end(), s) != listening.end();
    };
    EXPECT_TRUE(has("  INFO nimbrel_proxy: Nimbrel local AI proxy listening on 127.0.0.1:" + std::to_string(gw) +
                    " (upstream: https://api.openai.com)"))
        << svc.out();
    EXPECT_TRUE(has("  INFO nimbrel_metrics: Nimbrel metrics endpoint listening on 127.0.0.1:" + std::to_string(m) +
                    " (Prometheus text exposition format)"))
        << svc.out();
    EXPECT_TRUE(fs::exists(svc.dir() / "pd" / "Nimbrel" / "nimbrel-root-ca.pem"));
    // The metrics listener answers on its own port.
    auto answer = http_exchange(m, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST(Assembly, DefaultAddressesServeGatewayAndMetrics) {
    if (port_open(8844) || port_open(8846) || port_open(8845))
        GTEST_SKIP() << "a default port is taken on this machine";
    Service svc("defaults",
                {{"NIMBREL_LOCAL_API_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}, {"NIMBREL_LOG", "info"}});
    EXPECT_TRUE(svc.wait_port(8844)) << svc.out() << svc.err();
    EXPECT_TRUE(svc.wait_port(8846)) << svc.out() << svc.err();
}

TEST(Assembly, InvalidListenAddressStopsStartupAndBindsNothing) {
    struct Case {
        const char* var;
        const char* value;
        bool after_complete;
    };
    const Case cases[] = {
        {"NIMBREL_PROXY_BIND_ADDR", "localhost:8844", false},
        {"NIMBREL_METRICS_BIND_ADDR", "127.0.0.1", false},
        {"NIMBREL_CONNECT_PROXY_BIND_ADDR", "[::1]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var);
        int gw = free_port(), m = free_port(), cp = free_port(), l = free_port();
        auto env = ports_env(gw, m, cp, l);
        env[c.var] = c.value;
        Service svc(std::string("badaddr-") + c.var, env);
        EXPECT_EQ(svc.wait_exit(), 1) << svc.out();
        EXPECT_EQ(svc.err(), "Error: invalid socket address syntax\n");
        EXPECT_EQ(svc.out().find("listening on"), std::string::npos) << svc.out();
        EXPECT_EQ(svc.out().find("initialization complete") != std::string::npos, c.after_complete) << svc.out();
        // The audit store opened before the address was read.
        EXPECT_NE(svc.out().find("audit database opened at"), std::string::npos) << svc.out();
    }
}

TEST(Assembly, HalfTlsPairLogsTheErrorAndServesPlainHttp) {
    int gw = free_port(), m = free_port(), c = free_port(), l = free_port();
    auto env = ports_env(gw, m, c, l);
    env["NIMBREL_PROXY_TLS_KEY_PATH"] = "/nonexistent/key.pem";
    env["NIMBREL_UPSTREAM_BASE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
    Service svc("halftls", env);
    ASSERT_TRUE(svc.wait_port(gw)) << svc.out() << svc.err();
    EXPECT_NE(svc.out().find("ERROR nimbrel_service: NIMBREL_PROXY_TLS_CERT_PATH and NIMBREL_PROXY_TLS_KEY_PATH must "
                             "both be set together, or both left unset — only one was provided, so the API gateway "
                             "is starting WITHOUT TLS."),
              std::string::npos)
        << svc.out();
    // Plain HTTP: the upstream is down, so a 502 comes back in clear text.
    auto answer = http_exchange(gw, "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
}

TEST(Assembly, BothTlsPathsEmptyFailTheGatewayWithTheLoadError) {
    int gw = free_port(), m = free_port(), c = free_port(), l = free_port();
    auto env = ports_env(gw, m, c, l);
    env["NIMBREL_PROXY_TLS_CERT_PATH"] = "";
    env["NIMBREL_PROXY_TLS_KEY_PATH"] = "";
    Service svc("emptytls", env);
    EXPECT_EQ(svc.wait_exit(), 1) << svc.out();
    EXPECT_EQ(svc.err().rfind("Error: failed to load TLS cert/key from /: ", 0), 0u) << svc.err();
}

TEST(Assembly, DatabasePasswordIsMaskedEverywhere) {
    int gw = free_port(), m = free_port(), c = free_port(), l = free_port();
    auto env = ports_env(gw, m, c, l);
    env["NIMBREL_AUDIT_ENCRYPTION_SECRET"] = "s";
    env["NIMBREL_AUDIT_DB_PATH"] = "postgres://auditor:Sup3rS3cretPw@127.0.0.1:" + std::to_string(free_port()) +
                                   "/audit?password=Sup3rS3cretPw&sslmode=disable";
    env["NIMBREL_LOG"] = "trace";
    Service svc("dbmask", env);
    ASSERT_TRUE(svc.wait_port(gw)) << svc.out() << svc.err();
    svc.stop();
    auto out = svc.out() + svc.err();
    EXPECT_NE(out.find("failed to open audit database at postgres://auditor:***@"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sup3rS3cretPw"), std::string::npos) << out;
}
