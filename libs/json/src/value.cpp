/*
 * Implements a JSON value tree whose objects keep their members in a vector sorted by key, so
 * lookup and insertion use binary search and duplicate keys collapse to the last one seen. A
 * recursive parser reads tokens from a Reader and builds arrays and objects, bounding nesting with
 * paired enter and leave calls. parse_value runs the non-tracking parser over a whole text and
 * turns a thrown ReadFailure into an error result. read_any_value runs the path-tracking form on a
 * caller's Reader. write_value turns a tree back into compact text, writing object members in key
 * order.
 */
#include "nimbrel/json/value.hpp"

#include <algorithm>

#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::json {

namespace {

// Takes the member first and the key second, which is the argument order lower_bound uses with a
// key of a different type; members_ must already be sorted by key.
bool key_less(const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; }

}  // namespace

// lower_bound finds the first member whose key is not less than the given key, so an exact match
// is still checked: searching "b" in ["a","c"] lands on "c" and returns nullptr.
const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

// An existing key has its value replaced in place; otherwise the member is inserted at the
// lower_bound position, which keeps the vector sorted. Inserting shifts later members, so
// references from earlier calls can be invalidated.
Value& Object::set(std::string key, Value v) {
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
    if (it != members_.end() && it->first == key) {
        it->second = std::move(v);
        return it->second;
    }
    return members_.insert(it, Member(std::move(key), std::move(v)))->second;
}

// Members are sorted and unique, so comparing vectors element by element compares objects
// regardless of input key order.
bool Object::operator==(const Object& o) const { return members_ == o.members_; }

Object Object::from_members(std::vector<Member> members) {
    // Stable sort keeps document order among equal keys; the last one wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    Object o;
    o.members_.reserve(members.size());
    // After sorting, duplicate keys are adjacent, so checking back() is enough: b:1, a:2, b:3
    // sorts to a:2, b:1, b:3 and yields a:2, b:3.
    for (auto& m : members) {
        if (!o.members_.empty() && o.members_.back().first == m.first)
            o.members_.back().second = std::move(m.second);
        else
            o.members_.push_back(std::move(m));
    }
    return o;
}

namespace {

// Recursion is bounded by the nesting allowance that Reader::enter spends.
// With Track, element indexes and member keys go into the failure's path.
template <bool Track>
Value parse_any(Reader& r) {
    const int c = r.peek_ws();
    switch (c) {
        case -1:
            r.fail_peek("EOF while parsing a value");
        // The first letter is consumed before parse_ident, so only the remaining letters are
        // matched.
        case 'n':
            r.eat();
            r.parse_ident("ull");
            return Value();
        case 't':
            r.eat();
            r.parse_ident("rue");
            return Value(true);
        case 'f':
            r.eat();
            r.parse_ident("alse");
            return Value(false);
        case '"':
            r.eat();
            return Value(std::string(r.parse_string()));
        case '[': {
            // Each enter is paired with a leave after the closing token, so the depth count is
            // balanced when parsing succeeds.
            r.enter();
            r.eat();
            Array a;
            bool first = true;
            while (r.next_element(first)) {
                // The index is a.size() before the push, so the first element is recorded as 0.
                if constexpr (Track) r.push_index(a.size());
                a.push_back(parse_any<Track>(r));
                if constexpr (Track) r.pop();
            }
            r.end_list();
            r.leave();
            return Value(std::move(a));
        }
        case '{': {
            r.enter();
            r.eat();
            std::vector<Object::Member> members;
            bool first = true;
            std::string_view key;
            bool escaped = false;
            while (r.next_key(first, key, escaped)) {
                // The key is copied into an owned string because the resulting Object stores its
                // own keys.
                std::string k(key);
                r.expect_colon();
                if constexpr (Track) r.push_key(k, true);
                Value v = parse_any<Track>(r);
                if constexpr (Track) r.pop();
                members.emplace_back(std::move(k), std::move(v));
            }
            // Consumes the token that ended the member loop.
            r.eat();
            r.leave();
            // Members are collected in document order, which from_members needs for its last-wins
            // rule.
            return Value(Object::from_members(std::move(members)));
        }
        default:
            break;
    }
    Number n;
    // A leading minus is consumed here and passed to parse_number as its flag.
    if (c == '-') {
        r.eat();
        n = r.parse_number(true);
    } else if (c >= '0' && c <= '9') {
        n = r.parse_number(false);
    } else {
        r.fail_peek("expected value");
    }
    // Only F64 leaves the switch; it reaches the return below.
    switch (n.kind) {
        case Number::Kind::U64:
            return Value(n.u);
        case Number::Kind::I64:
            return Value(n.i);
        case Number::Kind::F64:
            break;
    }
    return Value(n.f);
}

}  // namespace

Value read_any_value(Reader& r) { return parse_any<true>(r); }

// Because require_end is set and finish is called, the Reader checks what follows the value before
// success is returned. The non-tracking parser adds no element or key path to errors.
std::expected<Value, ReadError> parse_value(std::string_view text, ValueOptions options) {
    ReadOptions ro;
    ro.depth_limit = options.depth_limit;
    ro.require_end = true;
    Reader r(text, ro);
    try {
        Value v = parse_any<false>(r);
        r.finish();
        return v;
    } catch (ReadFailure& f) {
        return std::unexpected(std::move(f.error.error));
    }
}

// Writes no whitespace, and object members come out in sorted key order rather than in input
// order.
void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out.append("null");
            return;
        case Value::Kind::Bool:
            out.append(v.as_bool() ? "true" : "false");
            return;
        case Value::Kind::U64:
            append_u64(out, v.as_u64());
            return;
        case Value::Kind::I64:
            append_i64(out, v.as_i64());
            return;
        case Value::Kind::F64:
            append_f64(out, v.as_f64());
            return;
        case Value::Kind::String:
            append_string(out, v.as_string());
            return;
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, k);
                out.push_back(':');
                write_value(out, e);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string to_string(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

}  // namespace nimbrel::json
