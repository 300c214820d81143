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

// std::expected under a name of our own, so that dropping one is a warning:
// an ignored error is a lost one. Where a caller means to ignore it, it says
// so with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    using Base::operator=;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context to the error of a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string context) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(context)));
    return r;
}

}  // namespace nimbrel
