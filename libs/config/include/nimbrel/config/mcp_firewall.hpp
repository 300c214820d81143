#pragma once
// The MCP tool-call firewall interface and the shared handle through which
// the gateway's MCP endpoint and the configuration hot-reload task reach it.
// The handle may be empty (no firewall); the object behind it is guarded by
// one mutex, held only around a single synchronous call.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/config/agent_config.hpp"
#include "nimbrel/json/value.hpp"

namespace nimbrel::config {

struct McpToolCall {
    std::string name;       // "params"."name" when a string, else empty
    json::Value arguments;  // "params"."arguments" as given, else {}
};

enum class McpVerdict { Allow = 0, RequireApproval = 1, Block = 2 };

struct McpDecision {
    std::vector<std::string> reasons;
    McpVerdict verdict = McpVerdict::Allow;
};

class McpFirewall {
public:
    virtual ~McpFirewall() = default;
    // Decides one tool call; called with the lock held, so it must not wait.
    virtual McpDecision evaluate(std::string_view session_id, const McpToolCall& call, SystemTime now) = 0;
    // Replaces the tool policy for the calls evaluated from then on.
    virtual void set_policy(ToolPolicyConfig policy) = 0;
};

inline constexpr const char* kMcpFirewallPoisoned = "mcp_firewall lock poisoned";

// The mutex-guarded firewall. A call that throws while holding the lock
// poisons it: the firewall's state may be half-updated, so every later
// locked call fails with "mcp_firewall lock poisoned" instead of using it.
class LockedMcpFirewall {
public:
    explicit LockedMcpFirewall(std::unique_ptr<McpFirewall> firewall) : firewall_(std::move(firewall)) {}

    // Runs fn(McpFirewall&) under the lock and returns its result.
    template <class Fn, class R = std::invoke_result_t<Fn&, McpFirewall&>>
    Result<R> with_lock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (poisoned_) return fail(kMcpFirewallPoisoned);
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*firewall_);
                return {};
            } else {
                return fn(*firewall_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::unique_ptr<McpFirewall> firewall_;
};

// Empty when no firewall is attached (the service as built attaches none).
using McpFirewallHandle = std::shared_ptr<LockedMcpFirewall>;

}  // namespace nimbrel::config
