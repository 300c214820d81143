/*
 * Runs the configuration hot-reload loop: a detached coroutine that sleeps one period, fetches and
 * parses the source, and applies the differences against the last document it accepted. Only the
 * MCP tool policy and the retention days take effect live; other changed settings only produce a
 * warning. The loop's state is a HotReloadState the coroutine owns, while the firewall handle and
 * the retention cell are shared with the rest of the service. The loop ends only when
 * apply_config_change fails, which happens only with a poisoned firewall lock.
 */
#include "nimbrel/config/hot_reload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/config/config_source.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::config {

namespace asio = boost::asio;

namespace {
// tool policy and retention days are left out because they are applied live; a new load-once field
// has to be added here, or its changes pass without a warning.
bool load_once_settings_differ(const AgentConfig& a, const AgentConfig& b) {
    return a.tenant_id != b.tenant_id || a.upstream_base_url != b.upstream_base_url ||
           a.upstream_api_key != b.upstream_api_key || a.mcp_upstream_base_url != b.mcp_upstream_base_url ||
           a.providers != b.providers;
}
}  // namespace

Status apply_config_change(const AgentConfig& remembered, const AgentConfig& fresh, const McpFirewallHandle& firewall,
                           RetentionDaysCell& retention) {
    // Comparing whole documents first keeps an unchanged poll silent.
    if (fresh == remembered) return {};

    // With an empty handle a changed policy is skipped without a message, though the document is
    // still remembered.
    if (fresh.mcp_tool_policy != remembered.mcp_tool_policy && firewall) {
        Status applied;
        // with_lock marks the lock poisoned and rethrows, so the catch turns the exception into
        // the same poisoned status that later calls get.
        try {
            applied = firewall->with_lock([&](McpFirewall& fw) { fw.set_policy(fresh.mcp_tool_policy); });
        } catch (...) {
            // The firewall failed half-way through; its lock is poisoned now.
            applied = fail(kMcpFirewallPoisoned);
        }
        // Returning here skips the retention and warning steps, and the caller neither remembers
        // the document nor keeps looping.
        if (!applied) return applied;
        logging::info(kConfigTarget, "configuration hot-reload applied a new MCP tool policy");
    }

    // Compared with the remembered document, not the cell: an environment
    // override stays until the document itself changes the period.
    if (fresh.audit_retention_days != remembered.audit_retention_days) {
        // Example: the document goes from 90 to 30 while an override put 7 in the cell, so the
        // cell becomes 30; had the document stayed at 90, the cell would keep 7.
        retention.store(fresh.audit_retention_days);
        logging::log(logging::Level::Info, kConfigTarget,
                     "configuration hot-reload applied a new audit retention period",
                     {{"days", std::to_string(fresh.audit_retention_days)}});
    }

    // The warning is given once per change: the caller then remembers the new document, so the
    // next poll of the same text compares equal.
    if (load_once_settings_differ(remembered, fresh)) {
        logging::warn(kConfigTarget,
                      "configuration file changed tenant_id/upstream/provider settings — these are "
                      "load-once-at-startup only and were NOT applied; restart the service to pick them up");
    }
    return {};
}

asio::awaitable<Status> config_hot_reload_cycle(HotReloadState& state) {
    auto text = co_await fetch_config_source(state.source, state.fetch_options);
    Result<AgentConfig> fresh =
        text ? parse_agent_config_str(*text) : Result<AgentConfig>(std::unexpected(text.error()));
    if (!fresh) {
        logging::warn(kConfigTarget, "configuration hot-reload could not fetch {}: {}", loggable_source(state.source),
                      fresh.error().message());
        // A failed read returns success so the loop goes on, and the remembered document stays the
        // last one accepted.
        co_return Status{};
    }
    auto applied = apply_config_change(state.remembered, *fresh, state.firewall, *state.retention);
    if (!applied) co_return applied;
    // Remembered only after a successful apply, so later diffs are taken against what was actually
    // applied.
    state.remembered = std::move(*fresh);
    co_return Status{};
}

asio::awaitable<void> config_hot_reload_task(HotReloadState state) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // The period is computed once from poll_secs and never re-read from the document.
    const auto period = poll_period(state.poll_secs);
    for (;;) {
        // A fresh delay each cycle, counted from the end of the previous one.
        timer.expires_after(period);
        // The first read happens one period after start, not at once; the start-up snapshot covers
        // the time before it.
        co_await timer.async_wait(asio::use_awaitable);
        auto status = co_await config_hot_reload_cycle(state);
        if (!status) {
            logging::error(kConfigTarget, "configuration hot-reload stopped: {}", status.error().message());
            co_return;
        }
    }
}

void spawn_config_hot_reload(const asio::any_io_executor& ex, std::string source, std::uint64_t poll_secs,
                             McpFirewallHandle firewall, std::shared_ptr<RetentionDaysCell> retention,
                             AgentConfig snapshot, http::FetchOptions fetch_options) {
    HotReloadState state{std::move(source),    poll_secs,           std::move(firewall),
                         std::move(retention), std::move(snapshot), std::move(fetch_options)};
    // No handle is kept, so nothing here can stop the task; it runs until its own return.
    asio::co_spawn(ex, config_hot_reload_task(std::move(state)), asio::detached);
}

}  // namespace nimbrel::config
