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
// method 405 with Allow; GET routes answer HEAD too. On a loopback listener
// the console routes (/ and /ui/...) answer 403 to a request whose Host is
// not a loopback name (DNS rebinding).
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

// Clocks and other per-router helpers that are not part of the request state proper.
struct RouterEnv {
    Clock clock;
    MonotonicClock monotonic;
    std::optional<std::string> executable_path;
    // Bound to a loopback address: the console routes then check Host.
    bool loopback_listener = true;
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
};

LocalApiRouter build_router(const LocalApiConfig& config);

// "localhost", 127.0.0.0/8 or ::1, with or without a port.
bool is_loopback_host(std::string_view host);

// Loads TLS (when configured), binds, logs the listening line and serves
// until the server fails; returns only with an error.
asio::awaitable<Status> serve_local_api(LocalApiConfig config);

inline runtime::ListenerOp local_api_listener(LocalApiConfig config) {
    return [config = std::move(config)]() { return serve_local_api(config); };
}

}  // namespace nimbrel::local_api
