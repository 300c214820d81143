/*
 * Turns request headers and bodies into the answers the handlers give before they act. A
 * Content-Type is accepted as JSON only for application/json or an application/…+json subtype; a
 * failed body read or a JSON error becomes a text response whose status tells size, syntax and
 * shape apart; a heartbeat body yields its profile id or nothing.
 */
#include "nimbrel/local_api/body.hpp"

#include "nimbrel/base/text.hpp"

namespace nimbrel::local_api {

bool is_json_content_type(const http::Headers& headers) {
    auto value = http::find_header(headers, "Content-Type");
    if (!value) return false;
    std::string_view v = *value;
    if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Parameters after ";" are dropped and blanks trimmed before lower-casing, so
    // "Application/JSON; charset=utf-8" is accepted.
    const std::string mime = ascii_lower(v);
    const auto slash = mime.find('/');
    if (slash == std::string::npos) return false;
    const std::string_view type = std::string_view(mime).substr(0, slash);
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
    if (type != "application") return false;
    // The size test rejects a bare "+json" subtype: "application/+json" is false, while
    // "application/vnd.x+json" is true.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<http::Response> body_read_rejection(const http::Request& request) {
    if (!request.body_error) return std::nullopt;
    // Only this exact error text gives 413; every other body read failure is a 400.
    const unsigned status = *request.body_error == "length limit exceeded" ? 413 : 400;
    return http::Response::text(status, "Failed to buffer the request body: " + *request.body_error);
}

http::Response json_rejection(const json::LocatedError& error) {
    // Well-formed JSON of the wrong shape is 422; a syntax error is 400.
    if (error.error.is_data())
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.text());
    return http::Response::text(400, "Failed to parse the request body as JSON: " + error.text());
}

std::optional<std::string> heartbeat_profile(std::string_view body) {
    auto parsed = json::read_document<ExtensionHeartbeatRequest>(body);
    // A body that does not parse, or that has a missing or empty profile_id, gives no profile at
    // all.
    if (!parsed || !parsed->profile_id || parsed->profile_id->empty()) return std::nullopt;
    return std::move(parsed->profile_id);
}

}  // namespace nimbrel::local_api
