#pragma once
// Environment variables as the agent reads them: a variable whose value is
// not valid UTF-8 counts as unset; a set but empty value counts as set.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class EnvSnapshot {
public:
    // A snapshot of the process environment, taken now.
    static EnvSnapshot capture();
    // A snapshot made of the given pairs (tests, child environments).
    static EnvSnapshot from(std::map<std::string, std::string> vars);

    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
    void unset(std::string_view name);
    const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// Reads one variable of the live process environment.
std::optional<std::string> env_var(std::string_view name);

// Number rules of the environment: one optional sign ("+" or "-" for signed,
// only "+" for unsigned) then one or more ASCII digits, nothing else, within
// 64 bits. Anything else gives nothing (the caller takes its default).
std::optional<std::int64_t> parse_env_i64(std::optional<std::string_view> text);
std::optional<std::uint64_t> parse_env_u64(std::optional<std::string_view> text);

}  // namespace nimbrel
