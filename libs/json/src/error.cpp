/*
 * Turns read errors into text: a message followed by its line and column, with the field path to
 * the failing value put in front. The path is left off when every step in it is anonymous.
 */
#include "nimbrel/json/error.hpp"

#include <fmt/format.h>

namespace nimbrel::json {

std::string ReadError::text() const {
    // A zero line means no position was recorded, so only the message is given.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string path_text(const FieldPath& path) {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const auto& step : path) {
        // Keys and variants are joined by dots, but indexes attach directly, so key a, index 2,
        // key b reads "a[2].b".
        if (step.kind != PathStep::Kind::Index && !first) out.push_back('.');
        switch (step.kind) {
            case PathStep::Kind::Index:
                out.push_back('[');
                out.append(std::to_string(step.index));
                out.push_back(']');
                break;
            case PathStep::Kind::Key:
            case PathStep::Kind::Variant:
                out.append(step.text);
                break;
            case PathStep::Kind::Anonymous:
                out.push_back('?');
                break;
        }
        first = false;
    }
    return out;
}

std::string LocatedError::text() const {
    // An empty path also counts as all anonymous, so the "." from path_text never shows up in this
    // text.
    bool only_unknown = true;
    for (const auto& s : path)
        if (s.kind != PathStep::Kind::Anonymous) only_unknown = false;
    if (only_unknown) return error.text();
    return path_text(path) + ": " + error.text();
}

}  // namespace nimbrel::json
