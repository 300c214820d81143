#include "nimbrel/service/assembly.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/base/net.hpp"
#include "nimbrel/base/paths.hpp"
#include "nimbrel/config/agent_config.hpp"
#include "nimbrel/config/config_source.hpp"
#include "nimbrel/config/hot_reload.hpp"
#include "nimbrel/config/mcp_firewall.hpp"
#include "nimbrel/config/retention.hpp"
#include "nimbrel/connect_proxy/server.hpp"
#include "nimbrel/connect_proxy/trust_anchors.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/local_api/config.hpp"
#include "nimbrel/local_api/local_api.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/ocr/ocr_pipeline.hpp"
#include "nimbrel/policy/policy_document.hpp"
#include "nimbrel/proxy/gateway.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/service/agent.hpp"
#include "nimbrel/service/audit_secret.hpp"
#include "nimbrel/service/providers.hpp"
#include "nimbrel/service/root_ca_setup.hpp"
#include "nimbrel/service/settings.hpp"
#include "nimbrel/storage/audit_store.hpp"
#include "nimbrel/storage/retention.hpp"

namespace nimbrel::service {

namespace asio = boost::asio;

namespace {

void report_ocr_failure(const Error& error) {
    logging::warn(kTarget,
                  "OCR pipeline failed to initialize ({}) -- image uploads and scanned PDF pages will come back "
                  "Unsupported until this is resolved",
                  error.message());
}

}  // namespace

std::shared_ptr<file_inspector::OcrEngine> init_ocr() {
    // The runtime and the model files are checked here; the sessions are
    // prepared in the background (the gateway need not wait for them), and a
    // failure there is reported the same way, once, when it is known.
    auto options = ocr::OcrOptions::from_environment();
    options.prepare_in_background = true;
    options.on_prepare_failure = report_ocr_failure;
    auto pipeline = ocr::OcrPipeline::create(options);
    if (!pipeline) {
        report_ocr_failure(pipeline.error());
        return nullptr;
    }
    logging::info(kTarget, "on-device OCR ready (image uploads + scanned-PDF pages will be scanned)");
    return std::move(*pipeline);
}

namespace {

Result<SocketAddress> listen_address(const std::string& text) { return parse_socket_address(text); }

// The CPUs this process may run on, at least one.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the tasks on the blocking pool, the calling thread taking its share,
// and returns when all have ended. The caller works too, so this finishes
// even when every other thread of the pool is busy. At most `threads` work
// on them, the caller included: each compile thread's allocations fault in
// fresh pages of their own, and past the CPUs there are that cost more than
// the threads gained (measured on 2 CPUs: 16 threads took 350-450 ms of CPU
// for the detectors' compiles, 2 threads 250-280 ms, and no less wall time).
void run_all_on(asio::thread_pool& pool, std::span<const std::function<void()>> tasks, std::size_t threads) {
    struct Progress {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t done = 0;
    };
    auto progress = std::make_shared<Progress>();
    auto work = [progress, tasks] {
        for (;;) {
            const std::size_t i = progress->next.fetch_add(1);
            if (i >= tasks.size()) return;
            tasks[i]();
            std::lock_guard lock(progress->mutex);
            if (++progress->done == tasks.size()) progress->ended.notify_all();
        }
    };
    for (std::size_t k = 1; k < std::min(tasks.size(), threads); ++k) asio::post(pool, work);
    work();
    std::unique_lock lock(progress->mutex);
    progress->ended.wait(lock, [&] { return progress->done == tasks.size(); });
}

Result<config::AgentConfig> load_initial_config(const Result<std::string>& text) {
    if (!text) return fail(text.error());
    return config::parse_agent_config(*text);
}

}  // namespace

asio::awaitable<Status> assemble_and_run(EnvSnapshot env, AssemblyOptions options) {
    auto ex = co_await asio::this_coro::executor;

    // 5. The inspection engine, from the default policy. First the OCR
    // set-up (whose log line this step writes, as before) beside the CONNECT
    // proxy's client configuration for real servers (step 16 uses it; it
    // parses the built-in trust anchors, some 20 ms that need no log line).
    // Then the detectors start compiling their patterns on a thread of their
    // own, side by side on the blocking pool with one CPU left to the rest of
    // start-up; an inspection that comes before they are built waits for
    // them. (Started beside the OCR set-up, the compiles held it up by tens
    // of milliseconds.)
    auto& blocking = runtime::blocking_pool(ex).pool();
    const std::size_t cpus = usable_cpus();
    std::shared_ptr<file_inspector::OcrEngine> ocr;
    Result<std::shared_ptr<asio::ssl::context>> upstream_tls = fail("not built");
    co_await runtime::run_blocking([&] {
        const std::function<void()> tasks[] = {
            [&] { ocr = init_ocr(); },
            [&] { upstream_tls = connect_proxy::upstream_tls_context(std::nullopt); },
        };
        run_all_on(blocking, tasks, 2);
    });
    auto detectors =
        inspector::builtin_detectors_in_background([&blocking, cpus](std::span<const std::function<void()>> builds) {
            run_all_on(blocking, builds, std::max<std::size_t>(cpus - 1, 1));
        });
    auto engine = std::make_shared<inspector::Inspector>(
        inspector::Inspector::with_detectors(std::move(detectors), policy::PolicyConfig::default_policy())
            .with_entropy(true)
            .with_ocr(std::move(ocr))
            .with_extra_detector(nullptr));

    // 6. The configuration in force.
    auto source = config::resolve_config_source(env);
    config::AgentConfig cfg = config::AgentConfig::default_config();
    if (source) {
        auto text = co_await config::fetch_config_source(*source, options.config_fetch);
        auto loaded = load_initial_config(text);
        if (loaded) {
            cfg = std::move(*loaded);
        } else {
            logging::warn(kTarget, "could not load initial configuration from {}: {} — using built-in defaults",
                          config::loggable_source(*source), loaded.error().message());
        }
    }
    auto settings = resolve_settings(env, cfg);

    // 7. Retention period and the (always empty) MCP firewall handle.
    auto retention = config::RetentionDaysCell::create(settings.retention_days);
    config::McpFirewallHandle firewall;

    // 8. Hot reload.
    if (source) {
        config::spawn_config_hot_reload(ex, *source, settings.poll_secs, firewall, retention, cfg);
        logging::info(kTarget, "configuration hot-reload enabled from {} (polling every {}s)",
                      config::loggable_source(*source), settings.poll_secs);
    } else {
        logging::info(kTarget,
                      "no NIMBREL_CONFIG_SOURCE configured and no config.json found in the default data directory — "
                      "using built-in defaults for MCP tool policy and audit retention, no hot reload");
    }

    // 9-11. Upstreams, providers, tenant.
    auto providers = build_provider_registry(cfg.providers, env);

    // 12. Audit store.
    std::shared_ptr<storage::AuditStore> store;
    std::optional<std::string> secret = resolve_audit_secret(env);
    if (secret) {
        auto log_location = storage::redact_database_url(settings.audit_db_location);
        auto opened = co_await storage::AuditStore::open(settings.audit_db_location, *secret);
        if (opened) {
            store = std::move(*opened);
            logging::info(kTarget, "audit database opened at {} (tenant={})", log_location, settings.tenant_id);
            asio::co_spawn(ex,
                           storage::run_audit_retention(settings.tenant_id, store, settings.audit_max_events,
                                                        std::shared_ptr<const config::RetentionDaysCell>(retention)),
                           asio::detached);
        } else {
            logging::error(kTarget, "failed to open audit database at {}: {} — audit events will not be persisted",
                           log_location, opened.error().message());
            secret.reset();
        }
    }

    // 13. AI gateway.
    auto gateway_addr = listen_address(settings.gateway_bind);
    if (!gateway_addr) co_return fail(gateway_addr.error());
    // One budget for the request bodies the gateway and the local API hold.
    auto body_budget = std::make_shared<http::BodyBudget>(settings.request_body_budget);
    proxy::GatewayConfig gateway;
    gateway.bind_addr = *gateway_addr;
    gateway.server_options.body_budget = body_budget;
    gateway.upstream_base_url = settings.upstream_base_url;
    gateway.upstream_api_key = settings.upstream_api_key;
    gateway.mcp_upstream_base_url = settings.mcp_upstream_base_url;
    gateway.tenant_id = settings.tenant_id;
    if (settings.gateway_tls.kind == TlsPair::Kind::Both) {
        gateway.tls = proxy::TlsFiles{settings.gateway_tls.cert_path, settings.gateway_tls.key_path};
    } else if (settings.gateway_tls.kind == TlsPair::Kind::Half) {
        logging::error(kTarget,
                       "NIMBREL_PROXY_TLS_CERT_PATH and NIMBREL_PROXY_TLS_KEY_PATH must both be set together, or both "
                       "left unset — only one was provided, so the API gateway is starting WITHOUT TLS. This is "
                       "almost certainly not what you intended for a CENTRAL Agent deployment.");
    }
    gateway.providers = providers;
    gateway.audit_store = store;
    gateway.inspector = engine;
    gateway.mcp_firewall = firewall;  // the hot-reload task's handle (empty)

    // 14. Metrics.
    auto metrics_addr = listen_address(settings.metrics_bind);
    if (!metrics_addr) co_return fail(metrics_addr.error());

    // 15.
    logging::info(kTarget, "Nimbrel Agent Service initialization complete.");

    // 16. CONNECT proxy with its root CA and certificate file.
    auto connect_addr = listen_address(settings.connect_proxy_bind);
    if (!connect_addr) co_return fail(connect_addr.error());
    auto ca = init_connect_ca(env);
    if (!ca) co_return fail(ca.error());
    if (auto written = write_ca_root_cert(*ca, default_ca_root_cert_path(env)); !written) co_return written;
    connect_proxy::ConnectProxyOptions connect_options;
    auto test_roots = connect_proxy::test_upstream_roots(env.get(connect_proxy::kTestUpstreamRootsVar));
    if (!test_roots) co_return fail(test_roots.error());
    if (*test_roots) {
        logging::warn(kTarget, "CONNECT proxy verifies real servers against test roots only ({})",
                      connect_proxy::kTestUpstreamRootsVar);
        connect_options.upstream_roots = std::move(**test_roots);
    } else if (upstream_tls) {
        // When it failed, the server tries again and logs why.
        connect_options.upstream_tls = std::move(*upstream_tls);
    }
    connect_proxy::ConnectProxyServer connect_server(*connect_addr, std::move(*ca), engine, std::move(connect_options));

    // 17. Local API.
    auto local_api_addr = listen_address(settings.local_api_bind);
    if (!local_api_addr) co_return fail(local_api_addr.error());
    auto local_api = local_api::LocalApiConfig(*local_api_addr, engine, settings.extension_origins)
                         .with_heartbeat_file(data_path("extension-status.json"))
                         .with_policy_sync_flag(false)
                         .with_manual_install_marker(data_path("extension-manual-install-needed.txt"));
    if (settings.local_api_shared_secret) local_api = local_api.with_shared_secret(*settings.local_api_shared_secret);
    local_api.server_options.body_budget = body_budget;
    if (store && secret) local_api = local_api.with_audit_store(store, settings.tenant_id, *secret);
    if (settings.local_api_tls.kind == TlsPair::Kind::Both) {
        local_api = local_api.with_tls_files(settings.local_api_tls.cert_path, settings.local_api_tls.key_path);
    } else if (settings.local_api_tls.kind == TlsPair::Kind::Half) {
        logging::error(kTarget,
                       "NIMBREL_LOCAL_API_TLS_CERT_PATH and NIMBREL_LOCAL_API_TLS_KEY_PATH must both be set together, "
                       "or both left unset — only one was provided, so local_api is starting WITHOUT TLS. This is "
                       "almost certainly not what you intended for a CENTRAL Agent deployment.");
    }

    // 18. The joint run.
    std::vector<runtime::ListenerOp> listeners;
    listeners.push_back(proxy::gateway_listener(std::move(gateway)));
    listeners.push_back(connect_server.listener());
    listeners.push_back(local_api::local_api_listener(std::move(local_api)));
    listeners.push_back(metrics::metrics_listener(*metrics_addr));
    Status result = co_await runtime::serve_listeners(std::move(listeners));
    co_return result;
}

}  // namespace nimbrel::service
