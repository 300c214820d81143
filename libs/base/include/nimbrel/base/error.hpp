#pragma once
// Errors are values: a message plus the chain of causes beneath it.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    // Outermost cause first.
    const std::vector<std::string>& causes() const { return causes_; }

    // Puts `context` in front: it becomes the message, the old message the first cause.
    Error context(std::string context) const&;
    Error context(std::string context) &&;

    // The message followed by every cause, joined by ": ".
    std::string full_text() const;

    // The exit report: "Error: <message>" then, with causes, an empty line,
    // "Caused by:" and one line per cause (a lone cause indented four
    // spaces, several numbered from 0 in five right-aligned columns).
    std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context to the error of a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string context) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(context)));
    return r;
}

}  // namespace nimbrel
