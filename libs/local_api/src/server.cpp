#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>

#include <array>
#include <string_view>

#include "nimbrel/base/text.hpp"
#include "nimbrel/local_api/local_api.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::local_api {

LocalApiConfig::LocalApiConfig(SocketAddress bind_addr_, std::shared_ptr<inspector::Inspector> inspector_,
                               std::vector<std::string> allowed_origins_)
    : bind_addr(std::move(bind_addr_)), inspector(std::move(inspector_)), allowed_origins(std::move(allowed_origins_)) {}

LocalApiConfig LocalApiConfig::with_heartbeat_file(std::string path) const {
    LocalApiConfig c = *this;
    c.heartbeat_file = std::move(path);
    return c;
}
LocalApiConfig LocalApiConfig::with_manual_install_marker(std::string path) const {
    LocalApiConfig c = *this;
    c.manual_install_marker = std::move(path);
    return c;
}
LocalApiConfig LocalApiConfig::with_shared_secret(std::string secret) const {
    LocalApiConfig c = *this;
    c.shared_secret = std::move(secret);
    return c;
}
LocalApiConfig LocalApiConfig::with_tls_files(std::string cert_path, std::string key_path) const {
    LocalApiConfig c = *this;
    c.tls = TlsFiles{std::move(cert_path), std::move(key_path)};
    return c;
}
LocalApiConfig LocalApiConfig::with_audit_store(std::shared_ptr<storage::AuditStore> store, std::string tenant_id,
                                                std::string audit_secret) const {
    LocalApiConfig c = *this;
    c.audit = AuditAccess{std::move(store), std::move(tenant_id), std::move(audit_secret)};
    return c;
}
LocalApiConfig LocalApiConfig::with_verifier(std::shared_ptr<SecondOpinionVerifier> v) const {
    LocalApiConfig c = *this;
    c.verifier = std::move(v);
    return c;
}
LocalApiConfig LocalApiConfig::with_policy_sync_flag(bool active) const {
    LocalApiConfig c = *this;
    c.policy_sync_active = active;
    return c;
}
LocalApiConfig LocalApiConfig::with_clocks(Clock wall, MonotonicClock mono) const {
    LocalApiConfig c = *this;
    c.clock = std::move(wall);
    c.monotonic = std::move(mono);
    return c;
}
LocalApiConfig LocalApiConfig::with_executable_path(std::string path) const {
    LocalApiConfig c = *this;
    c.executable_path = std::move(path);
    return c;
}

http::ServerOptions LocalApiConfig::default_server_options() {
    http::ServerOptions o;
    o.body_limit = kBodyLimit;
    o.log_target = std::string(kLogTarget);
    return o;
}

namespace {

using HandlerFn = asio::awaitable<http::Response> (*)(LocalApiState, http::Request&);

struct Route {
    std::string_view method;
    std::string_view path;
    HandlerFn handler;
};

// In registration order.
constexpr std::array<Route, 14> kRoutes = {{
    {"GET", "/v1/status", handle_status},
    {"POST", "/v1/inspect", handle_inspect},
    {"POST", "/v1/inspect-file", handle_inspect_file},
    {"POST", "/v1/inspect-response", handle_inspect_response},
    {"POST", "/v1/extension-heartbeat", handle_extension_heartbeat},
    {"GET", "/v1/policy/applications", handle_policy_applications},
    {"GET", "/", handle_console_page},
    {"GET", "/ui/status", handle_ui_status},
    {"POST", "/ui/inspect", handle_ui_inspect},
    {"POST", "/ui/inspect-response", handle_ui_inspect_response},
    {"GET", "/ui/policy", handle_ui_policy_get},
    {"POST", "/ui/policy", handle_ui_policy_post},
    {"GET", "/ui/audit/recent", handle_audit_recent},
    {"GET", "/ui/audit/export", handle_audit_export},
}};

template <class T>
std::shared_ptr<const T> shared_opt(const std::optional<T>& v) {
    return v ? std::make_shared<const T>(*v) : nullptr;
}

http::Response status_only(unsigned status) {
    http::Response r;
    r.status = status;
    return r;
}

bool is_loopback_ip(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        name = name.substr(1, close - 1);
    } else if (auto colon = name.find(':'); colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
        name = name.substr(0, colon);
    }
    return iequals_ascii(name, "localhost") || is_loopback_ip(name);
}

namespace {

// The console routes change the policy and read the audit history with no
// credential: on a loopback listener they answer only requests addressed to
// a loopback name, so a web page that rebinds its own host name to
// 127.0.0.1 cannot reach them.
bool console_host_allowed(const LocalApiState& state, const http::Request& request) {
    if (!state.env->loopback_listener) return true;
    auto host = http::find_header(request.headers, "Host");
    return !host || is_loopback_host(*host);
}

asio::awaitable<http::Response> dispatch(const LocalApiState& state, http::Request& request) {
    const std::string path = request.path();
    if ((path == "/" || path.starts_with("/ui/")) && !console_host_allowed(state, request)) {
        logging::warn(kLogTarget, "local API: refused a console request addressed to a host name other than a loopback name");
        co_return status_only(403);
    }
    // A GET route serves HEAD as well; the server leaves the body out.
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    std::string allow;
    for (const auto& route : kRoutes) {
        if (route.path != path) continue;
        if (route.method == method) {
            LocalApiState copy = state;
            co_return co_await route.handler(std::move(copy), request);
        }
        if (!allow.empty()) allow += ',';
        allow += route.method;
        if (route.method == "GET") allow += ",HEAD";
    }
    if (allow.empty()) co_return status_only(404);
    http::Response r = status_only(405);
    r.headers.push_back({"Allow", std::move(allow)});
    co_return r;
}

}  // namespace

LocalApiRouter build_router(const LocalApiConfig& config) {
    LocalApiState s;
    s.inspector = config.inspector;
    s.allowed_origins = std::make_shared<const std::vector<std::string>>(config.allowed_origins);
    s.heartbeat_file = shared_opt(config.heartbeat_file);
    s.manual_install_marker = shared_opt(config.manual_install_marker);
    s.shared_secret = shared_opt(config.shared_secret);
    s.audit = config.audit && config.audit->store ? std::make_shared<const AuditAccess>(*config.audit) : nullptr;
    s.verifier = config.verifier;
    s.policy_sync_active = config.policy_sync_active;
    s.env = std::make_shared<RouterEnv>();
    s.env->clock = config.clock ? config.clock : system_clock();
    s.env->monotonic = config.monotonic ? config.monotonic : MonotonicClock([] { return std::chrono::steady_clock::now(); });
    s.env->executable_path = config.executable_path;
    s.env->loopback_listener = is_loopback_ip(config.bind_addr.ip);
    s.nonce_cache = std::make_shared<NonceCache>();
    s.rate_limiter = std::make_shared<RateLimiter>(kRateWindow, kRateMaxRequests, s.env->monotonic());

    LocalApiRouter router;
    router.state = s;
    router.handler = [state = std::move(s)](http::Request& request) -> asio::awaitable<http::Response> {
        co_return co_await dispatch(state, request);
    };
    return router;
}

asio::awaitable<Status> serve_local_api(LocalApiConfig config) {
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = config.bind_addr.to_string();
    std::shared_ptr<http::TlsContext> tls;
    if (config.tls) {
        auto loaded = http::load_tls_pem(config.tls->cert_path, config.tls->key_path);
        if (!loaded)
            co_return fail(runtime::tls_load_error(config.tls->cert_path, config.tls->key_path, loaded.error().message()));
        tls = std::move(*loaded);
    }
    // With TLS the listening line comes first, as the TLS server binds
    // after it; without TLS a bind failure is returned before any line.
    if (tls) logging::info(kLogTarget, "Nimbrel local extension API listening on {} (TLS)", addr);
    auto bound = runtime::bind_listener(ex, config.bind_addr);
    if (!bound) co_return fail(std::move(bound.error()));
    asio::ip::tcp::acceptor acceptor = std::move(*bound);
    if (!tls) logging::info(kLogTarget, "Nimbrel local extension API listening on {}", addr);
    LocalApiRouter router = build_router(config);
    http::ServerOptions options = config.server_options;
    http::Handler handler = std::move(router.handler);
    co_return co_await http::serve(acceptor, std::move(handler), std::move(options), std::move(tls));
}

}  // namespace nimbrel::local_api
