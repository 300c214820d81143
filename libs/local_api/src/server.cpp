/*
 * Configures and serves the local API. LocalApiConfig is assembled with copy-returning with_*
 * setters. serve_local_api loads the TLS files, binds the listener and records its real port, then
 * build_router turns the config into one LocalApiState. The router gives the HTTP server two
 * parts: header_check screens console paths by peer address, Host, Origin and Sec-Fetch-Site, and
 * handler dispatches method and path against the fixed route table. Per-request state copies share
 * the nonce cache, rate limiter and clock environment through shared pointers.
 */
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
    : bind_addr(std::move(bind_addr_)),
      inspector(std::move(inspector_)),
      allowed_origins(std::move(allowed_origins_)) {}

// Each with_* setter copies the whole config, changes one field and returns the copy. The receiver
// is left unchanged, so calls chain into a new value.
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

// Starting server options; serve_local_api uses config.server_options and overrides only
// header_check.
http::ServerOptions LocalApiConfig::default_server_options() {
    http::ServerOptions o;
    o.body_limit = kBodyLimit;
    o.log_target = std::string(kLogTarget);
    return o;
}

namespace {

using HandlerFn = asio::awaitable<http::Response> (*)(LocalApiState, http::Request&);

// One route table entry. A path may appear in several entries with different methods, and dispatch
// uses those entries to build the Allow header.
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

// Wraps an optional in a shared pointer to a const copy, or null when empty, so every copy of the
// router state shares the same value.
template <class T>
std::shared_ptr<const T> shared_opt(const std::optional<T>& v) {
    return v ? std::make_shared<const T>(*v) : nullptr;
}

http::Response status_only(unsigned status) {
    http::Response r;
    r.status = status;
    return r;
}

}  // namespace

bool is_loopback_ip(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Console paths are the page itself and anything under "/ui/"; "/ui" without the trailing slash is
// not one.
bool is_console_path(std::string_view path) { return path == "/" || path.starts_with("/ui/"); }

namespace {

bool is_unspecified_ip(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// The Host forms a browser sends for the console's own address: the
// loopback names, and the bound address itself when it is a concrete one.
bool host_names_this_listener(std::string_view host, const ConsoleListener& listener) {
    const SocketAddress& bound = listener.bind_addr;
    const std::string port = std::to_string(bound.port);
    const bool default_port = bound.port == (listener.tls ? 443 : 80);
    auto matches = [&](std::string_view name) {
        if (host.size() == name.size() + 1 + port.size() && iequals_ascii(host.substr(0, name.size()), name) &&
            host[name.size()] == ':' && host.substr(name.size() + 1) == port)
            return true;
        return default_port && iequals_ascii(host, name);
    };
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
        if (matches(name)) return true;
    // A wildcard bind has no single address of its own, so only the loopback names can match.
    if (is_unspecified_ip(bound.ip)) return false;
    const std::string own = bound.v6 ? "[" + bound.ip + "]" : bound.ip;
    return matches(own);
}

}  // namespace

// Returns a reason to refuse a console request, or nullopt to admit it. On a loopback bind any
// peer passes the address check; otherwise the peer must be loopback or the bound address itself.
// Exactly one Host header naming this listener is required. For paths other than "/", a single
// Origin, if present, must be this scheme plus the Host value. A single Sec-Fetch-Site, if
// present, must be same-origin or none. Absent Origin or Sec-Fetch-Site headers never cause a
// refusal.
std::optional<std::string_view> console_request_refusal(const ConsoleListener& listener, const http::Request& request) {
    // A peer whose address is the concrete address the listener is bound to
    // is this machine too (no other host can complete a handshake from it);
    // that is the only way to reach a listener bound to one such address.
    const std::string& bound_ip = listener.bind_addr.ip;
    const bool same_machine = is_loopback_ip(request.peer_ip) ||
                              (!request.peer_ip.empty() && request.peer_ip == bound_ip && !is_unspecified_ip(bound_ip));
    if (!is_loopback_ip(bound_ip) && !same_machine) return "the peer is not on this machine";
    auto hosts = http::header_values(request.headers, "Host");
    if (hosts.size() != 1) return "it carries no single Host header";
    const std::string_view host = hosts.front();
    if (!host_names_this_listener(host, listener)) return "it is addressed to another host or port";
    // The page itself may be opened from anywhere (a link in the extension,
    // another site); only the routes that read or change state must be
    // called by the page.
    if (request.path() == "/") return std::nullopt;

    auto origins = http::header_values(request.headers, "Origin");
    if (origins.size() > 1) return "it carries more than one Origin";
    if (origins.size() == 1) {
        const std::string_view scheme = listener.tls ? "https://" : "http://";
        const std::string_view origin = origins.front();
        if (!(origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
              iequals_ascii(origin.substr(scheme.size()), host)))
            return "it comes from another origin";
    }
    auto sites = http::header_values(request.headers, "Sec-Fetch-Site");
    if (sites.size() > 1) return "it carries more than one Sec-Fetch-Site";
    if (sites.size() == 1 && sites.front() != "same-origin" && sites.front() != "none")
        return "the browser marks it as sent from another site";
    return std::nullopt;
}

namespace {

// Answers of the console routes are never cached and never sniffed into
// another type; the page's own headers are added by its handler.
void add_console_headers(http::Response& r) {
    r.headers.push_back({"Cache-Control", "no-store"});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
}

// Linear search of kRoutes by exact path. A matched handler gets its own copy of the state because
// handlers take it by value. Other methods on a known path are collected into Allow: DELETE
// /ui/policy gets 405 with "GET,HEAD,POST", while an unknown path gets 404. Console paths get the
// console headers on every outcome.
asio::awaitable<http::Response> dispatch(const LocalApiState& state, http::Request& request) {
    const std::string path = request.path();
    // A GET route serves HEAD as well; the server leaves the body out.
    const std::string_view method =
        request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    std::string allow;
    for (const auto& route : kRoutes) {
        if (route.path != path) continue;
        if (route.method == method) {
            LocalApiState copy = state;
            http::Response r = co_await route.handler(std::move(copy), request);
            if (is_console_path(path)) add_console_headers(r);
            co_return r;
        }
        if (!allow.empty()) allow += ',';
        allow += route.method;
        if (route.method == "GET") allow += ",HEAD";
    }
    http::Response r = status_only(allow.empty() ? 404 : 405);
    if (!allow.empty()) r.headers.push_back({"Allow", std::move(allow)});
    if (is_console_path(path)) add_console_headers(r);
    co_return r;
}

}  // namespace

// Builds the router state once. Everything requests must share (nonce cache, rate limiter, clocks,
// listener) sits behind a shared pointer, so per-request copies see the same objects. Missing
// clocks default to the system wall clock and steady_clock, and the rate window starts at build
// time.
LocalApiRouter build_router(const LocalApiConfig& config, bool tls) {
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
    s.env->monotonic =
        config.monotonic ? config.monotonic : MonotonicClock([] { return std::chrono::steady_clock::now(); });
    s.env->executable_path = config.executable_path;
    // When called from serve_local_api, this port is the one actually bound, so Host checks
    // compare against the real port.
    s.env->listener = ConsoleListener{config.bind_addr, tls};
    s.nonce_cache = std::make_shared<NonceCache>();
    s.rate_limiter = std::make_shared<RateLimiter>(kRateWindow, kRateMaxRequests, s.env->monotonic());

    LocalApiRouter router;
    router.state = s;
    // Captures only env, since console screening needs nothing but the listener. Non-console paths
    // pass untouched; refusals are a 403 carrying the console headers.
    router.header_check = [env = s.env](const http::Request& request) -> std::optional<http::Response> {
        if (!is_console_path(request.path())) return std::nullopt;
        auto refusal = console_request_refusal(env->listener, request);
        if (!refusal) return std::nullopt;
        logging::warn(kLogTarget, "local API: refused a console request because {}", *refusal);
        http::Response r = status_only(403);
        add_console_headers(r);
        return r;
    };
    router.handler = [state = std::move(s)](http::Request& request) -> asio::awaitable<http::Response> {
        co_return co_await dispatch(state, request);
    };
    return router;
}

// TLS files load before binding, so a bad certificate or key fails without opening a socket. The
// router is built after binding, so it knows the real port. Returns the TLS loading or binding
// error, or else whatever http::serve returns.
asio::awaitable<Status> serve_local_api(LocalApiConfig config) {
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = config.bind_addr.to_string();
    std::shared_ptr<http::TlsContext> tls;
    if (config.tls) {
        auto loaded = http::load_tls_pem(config.tls->cert_path, config.tls->key_path);
        if (!loaded)
            co_return fail(
                runtime::tls_load_error(config.tls->cert_path, config.tls->key_path, loaded.error().message()));
        tls = std::move(*loaded);
    }
    if (!is_loopback_ip(config.bind_addr.ip))
        logging::warn(kLogTarget,
                      "local API bound to {}, which is not a loopback address: the console answers only requests "
                      "from this machine, the extension routes keep their own checks",
                      addr);
    // With TLS the listening line comes first, as the TLS server binds
    // after it; without TLS a bind failure is returned before any line.
    if (tls) logging::info(kLogTarget, "Nimbrel local extension API listening on {} (TLS)", addr);
    auto bound = runtime::bind_listener(ex, config.bind_addr);
    if (!bound) co_return fail(std::move(bound.error()));
    asio::ip::tcp::acceptor acceptor = std::move(*bound);
    if (!tls) logging::info(kLogTarget, "Nimbrel local extension API listening on {}", addr);
    boost::system::error_code ec;
    // With port 0 the system picks the port, and copying it back lets Host matching accept the
    // actual one. If the local endpoint can't be read, the configured port stays.
    if (auto local = acceptor.local_endpoint(ec); !ec) config.bind_addr.port = local.port();
    LocalApiRouter router = build_router(config, tls != nullptr);
    http::ServerOptions options = config.server_options;
    options.header_check = std::move(router.header_check);
    http::Handler handler = std::move(router.handler);
    co_return co_await http::serve(acceptor, std::move(handler), std::move(options), std::move(tls));
}

}  // namespace nimbrel::local_api
