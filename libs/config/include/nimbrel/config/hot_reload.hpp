#pragma once
// The configuration hot-reload task: re-reads the source every poll period,
// hands a changed MCP tool policy to the firewall (when one is attached),
// stores a changed retention period, and only warns about changes of the
// settings that start-up builds into the listeners once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/config/agent_config.hpp"
#include "nimbrel/config/mcp_firewall.hpp"
#include "nimbrel/config/retention.hpp"
#include "nimbrel/http/fetch.hpp"

namespace nimbrel::config {

inline constexpr const char* kConfigTarget = "nimbrel_config";

struct HotReloadState {
    std::string source;
    std::uint64_t poll_secs = 30;
    McpFirewallHandle firewall;
    std::shared_ptr<RetentionDaysCell> retention;
    // Starts as the start-up snapshot (as read, without environment overrides).
    AgentConfig remembered;
    http::FetchOptions fetch_options;
};

// Compares a freshly read configuration with the remembered one and applies
// the difference: tool policy to the firewall, retention to the cell, one
// WARN for load-once settings; equal documents are silent. Fails only when
// the firewall's lock is poisoned.
Status apply_config_change(const AgentConfig& remembered, const AgentConfig& fresh, const McpFirewallHandle& firewall,
                           RetentionDaysCell& retention);

// One cycle without the wait: fetch, parse, apply, remember. A fetch or
// parse failure is a WARN and leaves everything as it was.
boost::asio::awaitable<Status> config_hot_reload_cycle(HotReloadState& state);

// Waits one period, runs a cycle, and so on for the life of the process; ends
// only when the firewall's lock is poisoned.
boost::asio::awaitable<void> config_hot_reload_task(HotReloadState state);

// Starts the task on `ex` and returns at once; nothing keeps a handle to it.
void spawn_config_hot_reload(const boost::asio::any_io_executor& ex, std::string source, std::uint64_t poll_secs,
                             McpFirewallHandle firewall, std::shared_ptr<RetentionDaysCell> retention,
                             AgentConfig snapshot, http::FetchOptions fetch_options = {});

}  // namespace nimbrel::config
