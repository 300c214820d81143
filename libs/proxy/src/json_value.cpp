/*
 * Parses text into JsonValue trees and writes them back in compact form. Parsing drives
 * json::Reader token by token with an explicit stack of frames. A reader failure thrown as
 * json::ReadFailure is caught in parse_json and turned into an error result. Writing walks the
 * variant recursively and emits object members in map order.
 */
#include "nimbrel/proxy/json_value.hpp"

#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::proxy {

// Returns null when the value is not an object or has no member with that name.
const JsonValue* JsonValue::member(std::string_view name) const {
    auto* o = object();
    if (!o) return nullptr;
    auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
}

namespace {

// Containers are parsed with an explicit stack so hostile nesting costs heap,
// not native stack; the reader's depth allowance still caps it at 128.
JsonValue parse_value(json::Reader& r) {
    // One open container. key holds the member name that waits for its value while that value,
    // possibly a nested container, is built; in {"a":[1]}, "a" stays in the object frame until the
    // array frame closes.
    struct Frame {
        JsonValue value;
        std::string key;  // pending member name (objects)
        bool first = true;
    };
    std::vector<Frame> stack;
    JsonValue result;

    // A scalar is stored in out; a container is only pushed here, and its value is attached when
    // it closes.
    auto scalar_or_open = [&](JsonValue& out) -> bool {  // true when a container was opened
        int c = r.peek_ws();
        switch (c) {
            case '{':
                // Each enter() here is matched by the leave() made when the frame is popped.
                r.enter();
                r.eat();
                stack.push_back({JsonValue{JsonObject{}}, {}, true});
                return true;
            case '[':
                r.enter();
                r.eat();
                stack.push_back({JsonValue{JsonArray{}}, {}, true});
                return true;
            case '"':
                r.eat();
                out.v = std::string(r.parse_string());
                return false;
            case 't':
                r.eat();
                r.parse_ident("rue");
                out.v = true;
                return false;
            case 'f':
                r.eat();
                r.parse_ident("alse");
                out.v = false;
                return false;
            case 'n':
                r.eat();
                r.parse_ident("ull");
                out.v = nullptr;
                return false;
            case '-':
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                // A leading minus is consumed here and passed on as a flag, so the reader then
                // parses only the digits.
                bool neg = c == '-';
                if (neg) r.eat();
                json::Number n = r.parse_number(neg);
                JsonNumber jn;
                // The kind is cast by position, so it relies on json::Number's kinds lining up
                // with U64, I64, F64.
                jn.kind = static_cast<JsonNumber::Kind>(n.kind);
                jn.u = n.u;
                jn.i = n.i;
                jn.f = n.f;
                out.v = jn;
                return false;
            }
            case -1:
                r.fail_here("EOF while parsing a value");
            default:
                r.fail_peek("expected value");
        }
    };

    // Attach a finished value to the innermost container, or make it the result.
    auto attach = [&](JsonValue v) {
        if (stack.empty()) {
            result = std::move(v);
            return;
        }
        auto& top = stack.back();
        // Object members go through insert_or_assign, so a repeated name keeps its last value:
        // {"a":1,"a":2} yields a = 2.
        if (auto* a = std::get_if<JsonArray>(&top.value.v))
            a->push_back(std::move(v));
        else
            std::get<JsonObject>(top.value.v).insert_or_assign(std::move(top.key), std::move(v));
    };

    JsonValue first;
    // A top-level scalar is returned at once; otherwise the loop runs until the outermost
    // container closes.
    if (!scalar_or_open(first)) return first;
    while (!stack.empty()) {
        // top is used only before scalar_or_open, whose push_back can move the frames; attach
        // looks up stack.back() again for that reason.
        auto& top = stack.back();
        bool more;
        if (std::holds_alternative<JsonArray>(top.value.v)) {
            more = r.next_element(top.first);
            if (!more) r.end_list();
        } else {
            std::string_view key;
            bool escaped = false;
            more = r.next_key(top.first, key, escaped);
            if (more) {
                top.key = std::string(key);
                r.expect_colon();
            } else {
                // next_key returned false at the closing brace, which is consumed here; arrays
                // close through end_list instead.
                r.eat();  // "}"
            }
        }
        if (!more) {
            // The finished container is moved out before pop_back and then attached to its parent,
            // or it becomes the result when it was the outermost one.
            JsonValue done = std::move(stack.back().value);
            stack.pop_back();
            r.leave();
            attach(std::move(done));
            continue;
        }
        JsonValue v;
        if (!scalar_or_open(v)) attach(std::move(v));
    }
    return result;
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
    json::Reader r(text);
    try {
        JsonValue v = parse_value(r);
        // Rejects anything other than white space after the value.
        r.finish();
        return v;
    } catch (const json::ReadFailure& f) {
        // Returns the reader's located message text as the error.
        return fail(f.error.text());
    }
}

void write_json(std::string& out, const JsonValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        // Each number is written back in the kind it was parsed as, so an integer stays integral.
        void operator()(const JsonNumber& n) const {
            switch (n.kind) {
                case JsonNumber::Kind::U64: json::append_u64(out, n.u); break;
                case JsonNumber::Kind::I64: json::append_i64(out, n.i); break;
                case JsonNumber::Kind::F64: json::append_f64(out, n.f); break;
            }
        }
        void operator()(const std::string& s) const { json::append_string(out, s); }
        void operator()(const JsonArray& a) const {
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                write_json(out, e);
            }
            out += ']';
        }
        void operator()(const JsonObject& o) const {
            out += '{';
            bool first = true;
            // Map order gives the members in ascending byte order of their names.
            for (const auto& [k, e] : o) {
                if (!first) out += ',';
                first = false;
                json::append_string(out, k);
                out += ':';
                write_json(out, e);
            }
            out += '}';
        }
    };
    std::visit(Visitor{out}, value.v);
}

std::string write_json(const JsonValue& value) {
    std::string out;
    write_json(out, value);
    return out;
}

}  // namespace nimbrel::proxy
