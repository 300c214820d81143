#pragma once
// Typed layer over the reader and writer. A type becomes readable and
// writable by one of:
//   - EnumNames<E>: an enumeration of unit variants, names in declaration
//     order (value i is static_cast<E>(i));
//   - RecordTraits<T>: a record with `name` and a tuple `fields` of
//     field(...) / required(...) entries in declaration order. A record is
//     read from an object (keys in any order, unknown keys skipped, a key
//     given twice refused, absent fields keep the value T{} gives them) or
//     from an array of its fields in declaration order;
//   - Codec<T>: static read(Reader&, T&) and write(std::string&, const T&)
//     for anything else.
// bool, std::string, the integer types (widths checked), double,
// std::optional, std::vector and maps keyed by text or by an enumeration
// are built in.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbrel/json/error.hpp"
#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::json {

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names

template <class T>
struct RecordTraits;  // static constexpr std::string_view name; static constexpr auto fields

template <class T>
struct Codec;  // static void read(Reader&, T&); static void write(std::string&, const T&)

enum class Presence : std::uint8_t {
    Optional,    // absent key or missing array element: keeps the default
    Required,    // absent key / missing array element fails
    ObjectOnly,  // optional as an object key, required as an array element
};

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    Presence presence = Presence::Optional;
    // Writer leaves the key out when the optional value is absent (else null).
    bool omit_if_none = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*m, Presence p = Presence::Optional) {
    return {key, m, p, false};
}
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m) {
    return {key, m, Presence::Required, false};
}
template <class C, class M>
constexpr Field<C, M> omit_if_none(std::string_view key, M C::*m) {
    return {key, m, Presence::Optional, true};
}

// Free-form JSON inside a record.
template <>
struct Codec<Value> {
    static void read(Reader& r, Value& out) { out = read_any_value(r); }
    static void write(std::string& out, const Value& v) { json::write_value(out, v); }
};

namespace detail {

template <class T>
concept HasEnumNames = requires { EnumNames<T>::names; };
template <class T>
concept HasRecord = requires { RecordTraits<T>::fields; };
template <class T>
concept HasCodec = requires(Reader& r, T& v) { Codec<T>::read(r, v); };
template <class T>
concept HasCodecWrite = requires(std::string& s, const T& v) { Codec<T>::write(s, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class E>
std::span<const std::string_view> enum_names() {
    return std::span<const std::string_view>(EnumNames<E>::names.data(), EnumNames<E>::names.size());
}

}  // namespace detail

template <class T>
void read_value(Reader& r, T& out);
template <class T>
void write_value(std::string& out, const T& v);

// Reads an enumeration of unit variants (string, or {"Name": null}).
template <class E>
E read_enum_value(Reader& r) {
    return static_cast<E>(r.read_unit_enum(detail::enum_names<E>()));
}

template <class T>
void read_record(Reader& r, T& out) {
    constexpr auto& fields = RecordTraits<T>::fields;
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static_assert(N <= 64, "records hold at most 64 fields");
    const int c = r.peek_ws();
    if (c == '{') {
        r.enter();
        r.eat();
        std::uint64_t seen = 0;
        bool first = true;
        std::string_view key;
        bool escaped = false;
        while (r.next_key(first, key, escaped)) {
            std::size_t matched = N;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((matched == N && std::get<I>(fields).key == key ? (void)(matched = I) : (void)0), ...);
            }(std::make_index_sequence<N>{});
            if (matched != N) {
                if (seen & (std::uint64_t{1} << matched)) r.fail_data("duplicate field `" + std::string(key) + "`");
                seen |= std::uint64_t{1} << matched;
            }
            r.expect_colon();
            r.push_key(key, escaped);
            if (matched == N) {
                r.skip_value();
            } else {
                [&]<std::size_t... I>(std::index_sequence<I...>) {
                    ((I == matched ? read_value(r, out.*(std::get<I>(fields).member)) : (void)0), ...);
                }(std::make_index_sequence<N>{});
            }
            r.pop();
        }
        r.eat();  // the closing brace, before a missing field is reported past it
        r.leave();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (((std::get<I>(fields).presence == Presence::Required && !(seen & (std::uint64_t{1} << I)))
                  ? r.fail_data("missing field `" + std::string(std::get<I>(fields).key) + "`")
                  : (void)0),
             ...);
        }(std::make_index_sequence<N>{});
        return;
    }
    if (c == '[') {
        r.enter();
        r.eat();
        bool first = true;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 const auto& f = std::get<I>(fields);
                 if (r.next_element(first)) {
                     r.push_index(I);
                     read_value(r, out.*(f.member));
                     r.pop();
                 } else if (f.presence != Presence::Optional) {
                     r.eat();
                     r.fail_data("invalid length " + std::to_string(I) + ", expected struct " +
                                 std::string(RecordTraits<T>::name) + " with " + std::to_string(N) + " elements");
                 }
             }()),
             ...);
        }(std::make_index_sequence<N>{});
        r.end_list();
        r.leave();
        return;
    }
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.fail_invalid_type("struct " + std::string(RecordTraits<T>::name));
}

template <class T>
void read_value(Reader& r, T& out) {
    if constexpr (detail::HasCodec<T>) {
        Codec<T>::read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.assign(r.read_string_view());
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::int_name<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(
            r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()));
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(r.read_double());
    } else if constexpr (detail::IsOptional<T>::value) {
        if (r.read_null_if_present()) {
            out.reset();
        } else {
            typename T::value_type v{};
            read_value(r, v);
            out = std::move(v);
        }
    } else if constexpr (detail::IsVector<T>::value) {
        const int c = r.peek_ws();
        if (c != '[') {
            if (c < 0) r.fail_peek("EOF while parsing a value");
            r.fail_invalid_type("a sequence");
        }
        r.enter();
        r.eat();
        out.clear();
        bool first = true;
        std::uint64_t i = 0;
        while (r.next_element(first)) {
            r.push_index(i++);
            typename T::value_type v{};
            read_value(r, v);
            out.push_back(std::move(v));
            r.pop();
        }
        r.end_list();
        r.leave();
    } else if constexpr (detail::IsMap<T>::value) {
        using K = typename T::key_type;
        const int c = r.peek_ws();
        if (c != '{') {
            if (c < 0) r.fail_peek("EOF while parsing a value");
            r.fail_invalid_type("a map");
        }
        r.enter();
        r.eat();
        out.clear();
        bool first = true;
        std::string_view key;
        bool escaped = false;
        while (r.next_key(first, key, escaped)) {
            typename T::mapped_type v{};
            if constexpr (detail::HasEnumNames<K>) {
                // The key's text is not kept: key and value stand in a path as "?".
                r.push_anonymous();
                const K k = static_cast<K>(r.lookup_variant(key, detail::enum_names<K>()));
                r.pop();
                r.expect_colon();
                r.push_anonymous();
                read_value(r, v);
                r.pop();
                out.insert_or_assign(k, std::move(v));
            } else {
                static_assert(std::is_same_v<K, std::string>, "maps are keyed by text or by an enumeration");
                std::string k(key);
                r.expect_colon();
                r.push_key(k, false);  // k outlives the value
                read_value(r, v);
                r.pop();
                out.insert_or_assign(std::move(k), std::move(v));
            }
        }
        r.eat();  // the closing brace
        r.leave();
    } else if constexpr (detail::HasEnumNames<T>) {
        out = read_enum_value<T>(r);
    } else if constexpr (detail::HasRecord<T>) {
        read_record(r, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
}

// --- writing ----------------------------------------------------------------

template <class T>
void write_record(std::string& out, const T& v) {
    constexpr auto& fields = RecordTraits<T>::fields;
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    out.push_back('{');
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             const auto& f = std::get<I>(fields);
             const auto& m = v.*(f.member);
             if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(m)>>::value) {
                 if (f.omit_if_none && !m) return;
             }
             if (!first) out.push_back(',');
             first = false;
             append_string(out, f.key);
             out.push_back(':');
             write_value(out, m);
         }()),
         ...);
    }(std::make_index_sequence<N>{});
    out.push_back('}');
}

template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (detail::HasCodecWrite<T>) {
        Codec<T>::write(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        append_u64(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        append_i64(out, v);
    } else if constexpr (std::is_floating_point_v<T>) {
        append_f64(out, v);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v)
            write_value(out, *v);
        else
            out.append("null");
    } else if constexpr (detail::IsVector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, e);
        }
        out.push_back(']');
    } else if constexpr (detail::IsMap<T>::value) {
        using K = typename T::key_type;
        // Entries in byte order of their key texts.
        std::vector<std::pair<std::string_view, const typename T::mapped_type*>> entries;
        entries.reserve(v.size());
        for (const auto& [k, val] : v) {
            if constexpr (detail::HasEnumNames<K>)
                entries.emplace_back(EnumNames<K>::names[static_cast<std::size_t>(k)], &val);
            else
                entries.emplace_back(std::string_view(k), &val);
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (const auto& [k, val] : entries) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, k);
            out.push_back(':');
            write_value(out, *val);
        }
        out.push_back('}');
    } else if constexpr (detail::HasEnumNames<T>) {
        append_string(out, EnumNames<T>::names[static_cast<std::size_t>(v)]);
    } else if constexpr (detail::HasRecord<T>) {
        write_record(out, v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing for this type");
    }
}

template <class T>
std::string to_json(const T& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// Reads one document into a T. With options.require_end (the default) only
// white space may follow the value; without it the rest is never looked at.
template <class T>
std::expected<T, LocatedError> read_document(std::string_view input, ReadOptions options = {}) {
    Reader r(input, options);
    try {
        T value{};
        read_value(r, value);
        if (options.require_end) r.finish();
        return value;
    } catch (ReadFailure& f) {
        return std::unexpected(std::move(f.error));
    }
}

// The form request bodies are read in: the path is recorded and the bytes
// after the first complete value are never looked at.
template <class T>
std::expected<T, LocatedError> read_first_value(std::string_view input, std::uint32_t depth_limit = 128) {
    ReadOptions options;
    options.depth_limit = depth_limit;
    options.require_end = false;
    return read_document<T>(input, options);
}

}  // namespace nimbrel::json
