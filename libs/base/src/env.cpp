/*
 * Reads environment variables into a name-to-value map, either from the live process or from given
 * pairs, and drops any variable whose value is not valid UTF-8. EnvSnapshot answers lookups and
 * takes sets and unsets on its own copy only. The two integer parsers share one digit accumulator
 * that refuses empty text, non-digits and overflow, and add their own sign rules on top.
 */
#include "nimbrel/base/env.hpp"

#include <cstdlib>
#include <limits>

#include "nimbrel/base/text.hpp"

extern char** environ;

namespace nimbrel {

EnvSnapshot EnvSnapshot::capture() {
    EnvSnapshot s;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // An entry without '=' or with an empty name is skipped; the value starts after the first
        // '=', so "A=b=c" gives name A and value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        auto value = entry.substr(eq + 1);
        if (!is_valid_utf8(value)) continue;
        // emplace keeps the first entry when a name repeats.
        s.vars_.emplace(std::string(entry.substr(0, eq)), std::string(value));
    }
    return s;
}

EnvSnapshot EnvSnapshot::from(std::map<std::string, std::string> vars) {
    EnvSnapshot s;
    // Nodes are taken out whole, so neither names nor values are copied.
    while (!vars.empty()) {
        auto node = vars.extract(vars.begin());
        // A pair whose value is not valid UTF-8 is dropped, as capture does.
        if (is_valid_utf8(node.mapped())) s.vars_.emplace(std::move(node.key()), std::move(node.mapped()));
    }
    return s;
}

std::optional<std::string> EnvSnapshot::get(std::string_view name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

void EnvSnapshot::unset(std::string_view name) {
    auto it = vars_.find(name);
    if (it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> env_var(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // A null result means unset; invalid UTF-8 is also reported as unset.
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

namespace {
// Accumulates the digits into an unsigned magnitude; nothing on overflow or a non-digit.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: with v = 1844674407370955161 and d = 6, (max - 6) / 10 is
        // 1844674407370955160, so v is larger and the parse gives nothing.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}
}  // namespace

std::optional<std::int64_t> parse_env_i64(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    auto m = magnitude(t);
    if (!m) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // Only a negative number may reach max + 1 (9223372036854775808), and that value cannot be
        // negated as int64_t, so it maps straight to the minimum.
        if (*m > max + 1) return std::nullopt;
        if (*m == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*m);
    }
    if (*m > max) return std::nullopt;
    return static_cast<std::int64_t>(*m);
}

std::optional<std::uint64_t> parse_env_u64(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    // A leading '-' is not removed, so magnitude sees it as a non-digit and "-5" gives nothing.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return magnitude(t);
}

}  // namespace nimbrel
