#pragma once
// Helpers shared by the route files.
#include <string>
#include <string_view>

#include "nimbrel/http/message.hpp"
#include "nimbrel/local_api/local_api.hpp"

namespace nimbrel::local_api::detail {

inline http::Response status_only(unsigned status) {
    http::Response r;
    r.status = status;
    return r;
}

// Guard then rate limit for the extension route at `path`; an empty
// optional means the request may go on. Logs the refusal.
std::optional<http::Response> guard_extension_route(const LocalApiState& state, const http::Request& request,
                                                    std::string_view path);

// The query part of a request target ("" without one).
std::string_view query_of(std::string_view target);

}  // namespace nimbrel::local_api::detail
