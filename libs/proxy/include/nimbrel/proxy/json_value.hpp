#pragma once
// A parsed JSON value, for request bodies that are looked into (the model,
// the stream flag) and written back compactly with sorted members. Objects
// keep the last value of a repeated member.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::proxy {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;  // byte order of the names

struct JsonNumber {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    bool operator==(const JsonNumber&) const = default;
};

struct JsonValue {
    std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v;

    bool is_object() const { return std::holds_alternative<JsonObject>(v); }
    const JsonObject* object() const { return std::get_if<JsonObject>(&v); }
    // The member `name` of an object, if any.
    const JsonValue* member(std::string_view name) const;
    const std::string* string() const { return std::get_if<std::string>(&v); }
    bool is_true() const { return std::holds_alternative<bool>(v) && std::get<bool>(v); }
    bool operator==(const JsonValue&) const = default;
};

// Strict: one value, only white space after it, at most 128 nested levels.
// The error is the reader's located message.
Result<JsonValue> parse_json(std::string_view text);

// Compact, members in ascending byte order of their names.
std::string write_json(const JsonValue& value);
void write_json(std::string& out, const JsonValue& value);

}  // namespace nimbrel::proxy
