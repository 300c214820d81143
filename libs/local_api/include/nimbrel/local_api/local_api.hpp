#pragma once
// The local API: the loopback HTTP listener of the browser extension
// (/v1/..., guarded) and of the console page (/ and /ui/..., unguarded).
//
//   serve_local_api → build_router → route table → handler
//
// Routes: GET /v1/status, POST /v1/inspect, POST /v1/inspect-file,
// POST /v1/inspect-response, POST /v1/extension-heartbeat,
// GET /v1/policy/applications, GET /, GET /ui/status, POST /ui/inspect,
// POST /ui/inspect-response, GET and POST /ui/policy, GET /ui/audit/recent,
// GET /ui/audit/export. An unknown path is 404, a known path with another
// method 405 with Allow; GET routes answer HEAD too.
//
// The console routes (/ and /ui/...) carry no credential, so they answer
// only requests that provably come from the console page on this machine
// (see `console_request_refusal`); the check runs before a body is read.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/local_api/config.hpp"
#include "nimbrel/local_api/guard.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::local_api {

// Where the listener is bound and how it is reached, as the console check needs it.
struct ConsoleListener {
    SocketAddress bind_addr;  // with the port actually bound
    bool tls = false;
};

// Clocks and other per-router helpers that are not part of the request state proper.
struct RouterEnv {
    Clock clock;
    MonotonicClock monotonic;
    std::optional<std::string> executable_path;
    ConsoleListener listener;
    // Heartbeats read, merge and rewrite one file; one at a time.
    std::mutex heartbeat_lock;
};

// Handed to every handler; a copy takes only new references.
struct LocalApiState {
    std::shared_ptr<inspector::Inspector> inspector;
    std::shared_ptr<const std::vector<std::string>> allowed_origins;
    std::shared_ptr<NonceCache> nonce_cache;
    std::shared_ptr<RateLimiter> rate_limiter;
    std::shared_ptr<const std::string> heartbeat_file;
    std::shared_ptr<const std::string> manual_install_marker;
    std::shared_ptr<const std::string> shared_secret;
    std::shared_ptr<const AuditAccess> audit;  // null without an audit store
    std::shared_ptr<SecondOpinionVerifier> verifier;
    bool policy_sync_active = false;
    std::shared_ptr<RouterEnv> env;
};

struct LocalApiRouter {
    LocalApiState state;
    http::Handler handler;
    // To be run by the server before a body is read (`http::ServerOptions::header_check`).
    http::HeaderCheck header_check;
};

// `config.bind_addr` must carry the port the listener really has.
LocalApiRouter build_router(const LocalApiConfig& config, bool tls = false);

// 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address, as text without brackets.
bool is_loopback_ip(std::string_view ip);

// Why a request to a console route must be refused, or nothing. Refused:
// on a listener bound elsewhere than loopback, a peer that is neither
// loopback nor the bound address itself; a missing or repeated Host, or one
// other than 127.0.0.1, localhost or [::1] (or the bound address) with the
// listener's port (DNS rebinding); and under /ui/, an Origin other than the
// page's own or a Sec-Fetch-Site other than same-origin or none.
std::optional<std::string_view> console_request_refusal(const ConsoleListener& listener, const http::Request& request);

// The console routes: "/" and everything under "/ui/".
bool is_console_path(std::string_view path);

// Loads TLS (when configured), binds, logs the listening line and serves
// until the server fails; returns only with an error.
asio::awaitable<Status> serve_local_api(LocalApiConfig config);

inline runtime::ListenerOp local_api_listener(LocalApiConfig config) {
    return [config = std::move(config)]() { return serve_local_api(config); };
}

}  // namespace nimbrel::local_api
