#pragma once
// Request bodies as the routes read them, with the refusals every route
// gives before its handler runs: 415 without a JSON content type, 413 over
// the body limit, 400 for a body that could not be read or is not JSON, 422
// for JSON that does not fit the type (the message names the field's path).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/http/message.hpp"
#include "nimbrel/json/error.hpp"
#include "nimbrel/json/record.hpp"

namespace nimbrel::local_api {

// Body of the four text routes.
struct InspectRequest {
    std::string text;
    std::optional<std::string> domain;
};

// Body of the file route.
struct InspectFileRequest {
    std::string filename;
    std::string data_base64;
    std::optional<std::string> domain;
};

// Body of the heartbeat; never refused (a failure names no profile).
struct ExtensionHeartbeatRequest {
    std::optional<std::string> profile_id;
};

// "application/json" or any "application/...+json", parameters allowed.
bool is_json_content_type(const http::Headers& headers);

// 413 or 400 when the body could not be read whole.
std::optional<http::Response> body_read_rejection(const http::Request& request);

// 400 for a syntax error, 422 for a data error.
http::Response json_rejection(const json::LocatedError& error);

// The whole document (only white space may follow it) into a T.
template <class T>
std::expected<T, http::Response> read_json_body(const http::Request& request) {
    if (!is_json_content_type(request.headers))
        return std::unexpected(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
    if (auto r = body_read_rejection(request)) return std::unexpected(std::move(*r));
    auto value = json::read_document<T>(request.body);
    if (!value) return std::unexpected(json_rejection(value.error()));
    return std::move(*value);
}

// The profile named by a heartbeat body: a non-empty string, else none.
std::optional<std::string> heartbeat_profile(std::string_view body);

}  // namespace nimbrel::local_api

namespace nimbrel::json {

template <>
struct RecordTraits<local_api::InspectRequest> {
    using T = local_api::InspectRequest;
    static constexpr std::string_view name = "InspectRequest";
    static constexpr auto fields = std::make_tuple(required("text", &T::text), field("domain", &T::domain));
};

template <>
struct RecordTraits<local_api::InspectFileRequest> {
    using T = local_api::InspectFileRequest;
    static constexpr std::string_view name = "InspectFileRequest";
    static constexpr auto fields = std::make_tuple(
        required("filename", &T::filename), required("data_base64", &T::data_base64), field("domain", &T::domain));
};

template <>
struct RecordTraits<local_api::ExtensionHeartbeatRequest> {
    using T = local_api::ExtensionHeartbeatRequest;
    static constexpr std::string_view name = "ExtensionHeartbeatRequest";
    static constexpr auto fields = std::make_tuple(field("profile_id", &T::profile_id));
};

}  // namespace nimbrel::json
