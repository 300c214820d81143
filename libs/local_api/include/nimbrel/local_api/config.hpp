#pragma once
// The local API's configuration, built once by service start-up:
//
//   auto cfg = LocalApiConfig(addr, inspector, origins)
//                  .with_heartbeat_file(data_path("extension-status.json"))
//                  .with_policy_sync_flag(false)
//                  ...;
//   co_await serve_local_api(std::move(cfg));
//
// A second call of one setter replaces the earlier value.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/net.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/http/server.hpp"

namespace nimbrel::inspector {
class Inspector;
}
namespace nimbrel::storage {
class AuditStore;
}

namespace nimbrel::local_api {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "nimbrel_local_api";
inline constexpr std::size_t kBodyLimit = 26'214'400;

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// A second look at text the inspection allowed. None ships with the system;
// an implementation must be safe to call from many tasks at once.
class SecondOpinionVerifier {
public:
    virtual ~SecondOpinionVerifier() = default;
    virtual asio::awaitable<std::vector<common::Finding>> verify(std::string text) = 0;
};

struct TlsFiles {
    std::string cert_path;
    std::string key_path;
};

// The audit store with the tenant the local API writes and reads under, and
// the secret that keys the signed export (the one that opened the store).
struct AuditAccess {
    std::shared_ptr<storage::AuditStore> store;
    std::string tenant_id;
    std::string audit_secret;
};

struct LocalApiConfig {
    // Every option unset, the policy-sync flag false.
    LocalApiConfig(SocketAddress bind_addr, std::shared_ptr<inspector::Inspector> inspector,
                   std::vector<std::string> allowed_origins);

    LocalApiConfig with_heartbeat_file(std::string path) const;
    LocalApiConfig with_manual_install_marker(std::string path) const;
    LocalApiConfig with_shared_secret(std::string secret) const;
    LocalApiConfig with_tls_files(std::string cert_path, std::string key_path) const;
    LocalApiConfig with_audit_store(std::shared_ptr<storage::AuditStore> store, std::string tenant_id,
                                    std::string audit_secret) const;
    LocalApiConfig with_verifier(std::shared_ptr<SecondOpinionVerifier> verifier) const;
    LocalApiConfig with_policy_sync_flag(bool active) const;
    // Tests: the wall clock (timestamps, heartbeats, windows) and the
    // monotonic clock (replay window, rate limit).
    LocalApiConfig with_clocks(Clock wall, MonotonicClock monotonic) const;
    // Tests: the executable path the extension folder is looked up from
    // (default: the running executable).
    LocalApiConfig with_executable_path(std::string path) const;

    SocketAddress bind_addr;
    std::shared_ptr<inspector::Inspector> inspector;
    std::vector<std::string> allowed_origins;
    std::optional<std::string> heartbeat_file;
    std::optional<std::string> manual_install_marker;
    std::optional<std::string> shared_secret;
    std::optional<TlsFiles> tls;
    std::optional<AuditAccess> audit;
    std::shared_ptr<SecondOpinionVerifier> verifier;
    bool policy_sync_active = false;

    Clock clock = system_clock();
    MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
    std::optional<std::string> executable_path;
    http::ServerOptions server_options = default_server_options();

    static http::ServerOptions default_server_options();
};

}  // namespace nimbrel::local_api
