#pragma once
// Generic JSON document model: objects keep their members sorted by the
// bytes of their keys (a repeated key keeps its last value), numbers are
// held as u64, i64 or double as the reader classifies them. Parsing nests
// at most depth_limit - 1 containers (127 by default).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/json/error.hpp"

namespace nimbrel::json {

class Value;

// Members in ascending byte order of their keys, keys unique.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;

    // Defined after Value: their bodies need it complete (clang insists).
    std::size_t size() const;
    bool empty() const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts or replaces.
    Value& set(std::string key, Value v);

    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Object& o) const;

    // Builds from members in document order: sorted, the last of a repeated key kept.
    static Object from_members(std::vector<Member> members);

private:
    std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::uint64_t u) : v_(u) {}
    Value(std::int64_t i) : v_(i) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    double as_f64() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    bool operator==(const Value& o) const { return v_ == o.v_; }

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

struct ValueOptions {
    // As ReadOptions::depth_limit: 128 lets 127 containers nest.
    std::uint32_t depth_limit = 128;
};

class Reader;
// Reads one value of any kind at the reader's position (for records that
// carry free-form JSON); spends the reader's nesting allowance.
Value read_any_value(Reader& r);

// Exactly one JSON value, optionally surrounded by white space.
std::expected<Value, ReadError> parse_value(std::string_view text, ValueOptions options = {});

// Compact JSON: members in key order, integers in decimal, floats in their
// shortest round-trip form (see append_f64).
void write_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

}  // namespace nimbrel::json
