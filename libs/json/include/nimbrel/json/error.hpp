#pragma once
// Errors of the JSON reader: a message, the place where reading stopped and
// the path from the document root to the field that failed.
#include <cstdint>
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::json {

// Syntax: the bytes are no well-formed JSON value, break the nesting limit,
// or give an enumeration value a form no enumeration takes. Data:
// well-formed JSON that does not fit the target types (every templated
// message). Callers pick the HTTP status by it (400 / 422).
enum class ErrorClass : std::uint8_t { Syntax, Data };

struct ReadError {
    std::string message;
    ErrorClass error_class = ErrorClass::Syntax;
    // Line from 1, column in bytes into the line. Line 0 means "not placed";
    // every error the reader returns is placed.
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "<message> at line L column C" (the message alone when unplaced).
    std::string text() const;
    bool is_syntax() const { return error_class == ErrorClass::Syntax; }
    bool is_data() const { return error_class == ErrorClass::Data; }
    bool operator==(const ReadError&) const = default;
};

struct PathStep {
    enum class Kind : std::uint8_t { Index, Key, Variant, Anonymous };
    Kind kind = Kind::Anonymous;
    std::uint64_t index = 0;
    std::string text;  // key or variant text, escapes decoded

    static PathStep at(std::uint64_t i) { return {Kind::Index, i, {}}; }
    static PathStep key(std::string k) { return {Kind::Key, 0, std::move(k)}; }
    static PathStep variant(std::string v) { return {Kind::Variant, 0, std::move(v)}; }
    static PathStep anonymous() { return {Kind::Anonymous, 0, {}}; }
    bool operator==(const PathStep&) const = default;
};

using FieldPath = std::vector<PathStep>;

// "security.default_action", "rules[0].condition.And[1]", "[0].browser",
// "security.actions.?"; "." for the empty path.
std::string path_text(const FieldPath& path);

struct LocatedError {
    FieldPath path;
    ReadError error;

    // The path text and ": " (left out when the path is empty or only
    // anonymous steps), then the error's text.
    std::string text() const;
    Error to_error() const { return Error(text()); }
    bool operator==(const LocatedError&) const = default;
};

}  // namespace nimbrel::json
