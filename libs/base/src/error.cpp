/*
 * Errors grow by context: each context call moves the old message to the front of the causes, so
 * the causes list the outermost cause first. full_text and report render that chain.
 */
#include "nimbrel/base/error.hpp"

#include <fmt/format.h>

namespace nimbrel {

Error Error::context(std::string context) const& {
    Error copy = *this;
    // The const overload copies the error, then reuses the rvalue overload on the copy.
    return std::move(copy).context(std::move(context));
}

Error Error::context(std::string context) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(context);
    return std::move(*this);
}

std::string Error::full_text() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        out += "    " + causes_.front() + "\n";
        return out;
    }
    // "{:>5}" right-aligns the index in five columns, e.g. "    0: first cause".
    for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes_[i]);
    return out;
}

}  // namespace nimbrel
