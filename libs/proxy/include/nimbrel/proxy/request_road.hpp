#pragma once
// The road of one AI call through the gateway, in stages: read (the body
// arrived whole and uncompressed), inspect (the body, or the fields and
// extracted files of a multipart upload), record, enforce (refuse or
// redact), route (a provider or the single upstream), send; the answer then
// goes to the answer stage (answer.hpp).
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/proxy/gateway_state.hpp"

namespace nimbrel::proxy {

inline constexpr std::size_t kRequestBodyLimit = 26'214'400;

asio::awaitable<http::Response> proxy_ai_request(GatewayState state, http::Request& request);

// The single upstream's URL for a request target: the base with trailing
// "/" removed, then the target's path and query. Only origin-form targets
// (and the path and query of absolute-form ones) are accepted, and the
// result must keep the base's scheme, host and port.
Result<std::string> single_upstream_url(std::string_view base_url, std::string_view target);

// Hop-by-hop names: the fixed ones plus those the Connection header lists.
bool is_hop_by_hop(std::string_view name, const http::Headers& headers);

// The client's headers for the single upstream: grouped by name in order of
// first appearance, without Host, Content-Length, Accept-Encoding and
// hop-by-hop headers, then "Authorization: Bearer {key}" added to its group.
http::Headers single_upstream_headers(const http::Headers& client_headers, const std::optional<std::string>& api_key);

// The upstream answer's headers for the client: grouped the same way,
// without Content-Length, Content-Encoding and hop-by-hop headers.
http::Headers relayed_answer_headers(const http::Headers& upstream_headers);

}  // namespace nimbrel::proxy
