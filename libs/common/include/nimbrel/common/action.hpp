#pragma once
// The six policy actions. Declaration order (used in the reader's error
// text) differs from strength order (used wherever actions combine):
// Allow < Audit < Warn < Redact < RequireApproval < Block.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::common {

enum class Action : std::uint8_t {
    Allow,
    Warn,
    Redact,
    Block,
    Audit,
    RequireApproval,
};

inline constexpr std::array<Action, 6> kAllActions = {
    Action::Allow, Action::Warn, Action::Redact, Action::Block, Action::Audit, Action::RequireApproval,
};

inline constexpr std::array<std::string_view, 6> kActionNames = {
    "Allow", "Warn", "Redact", "Block", "Audit", "RequireApproval",
};

// 0 (Allow) to 5 (Block); a fixed table indexed by the value, not the value itself.
constexpr int action_strength(Action a) {
    constexpr int table[6] = {0, 2, 3, 5, 1, 4};
    return table[static_cast<std::uint8_t>(a)];
}

// The stronger of the two actions.
constexpr Action combine(Action a, Action b) { return action_strength(b) > action_strength(a) ? b : a; }
constexpr Action strongest(Action a, Action b) { return combine(a, b); }

// What an enforcement point applies: there is no approval queue, so
// RequireApproval is enforced as Block; every other action as itself.
constexpr Action enforcement_action(Action a) { return a == Action::RequireApproval ? Action::Block : a; }

// True when the enforced action refuses the traffic.
constexpr bool is_blocking(Action a) { return enforcement_action(a) == Action::Block; }

std::string_view action_name(Action a);
inline std::string_view to_text(Action a) { return action_name(a); }
std::optional<Action> action_from_text(std::string_view text);
// As action_from_text, failing with the reader's message
// "unknown variant `<text>`, expected one of `Allow`, ...".
Result<Action> parse_action(std::string_view text);

// Appends the action as a JSON string.
void write_action_json(std::string& out, Action a);

}  // namespace nimbrel::common
