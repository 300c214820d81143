#pragma once
// Inspection of upstream answers: buffered answers whole, streamed answers
// piece by piece as they pass, always holding back their last 512 bytes.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/proxy/gateway_state.hpp"
#include "nimbrel/proxy/provider.hpp"

namespace nimbrel::proxy {

inline constexpr std::size_t kHoldBack = 512;

// Contains "text/event-stream", byte for byte.
bool is_event_stream(std::string_view content_type);
std::string unsupported_streaming_message(std::string_view provider_name);

// {"error":{"finding_count":N,"message":"...","type":"nimbrel_policy_violation"}}
std::string policy_violation_json(std::string_view message, std::size_t finding_count);

// A buffered answer: inspected, recorded as a "response" scan, then
// delivered as received, redacted, or replaced by the 403 reply.
asio::awaitable<http::Response> scan_upstream_response(const GatewayState& state, unsigned status,
                                                       http::Headers headers, std::string body, std::string domain);

// A streamed answer. Each released piece is inspected together with the
// held-back bytes as look-ahead: a finding that crosses the cut moves the
// cut to its end, so it is judged and redacted whole, and no cut splits a
// UTF-8 character. A blocked piece ends the stream cleanly; an upstream
// error is logged and ends it as broken (the client sees no final chunk).
std::unique_ptr<http::ByteStream> scan_event_stream(std::shared_ptr<const inspector::Inspector> inspector,
                                                    std::unique_ptr<http::ByteStream> upstream);

// Rewrites a stream with the provider's translator; upstream errors pass on.
std::unique_ptr<http::ByteStream> translate_event_stream(std::unique_ptr<http::ByteStream> upstream,
                                                         std::unique_ptr<StreamTranslator> translator);

}  // namespace nimbrel::proxy
