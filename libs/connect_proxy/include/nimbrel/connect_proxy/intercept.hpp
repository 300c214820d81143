#pragma once
// The intercepted tunnel: TLS towards the browser with a leaf certificate of
// the local root CA, then one HTTP/1.1 exchange after the other, each request
// and answer read whole, inspected, and refused, redacted or relayed. Passed
// requests go over a new TLS connection to the CONNECT target, never elsewhere.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/connect_proxy/http_message.hpp"
#include "nimbrel/connect_proxy/root_ca.hpp"
#include "nimbrel/connect_proxy/stream.hpp"
#include "nimbrel/connect_proxy/upstream.hpp"

namespace nimbrel::inspector {
class Inspector;
}

namespace nimbrel::connect_proxy {

inline constexpr std::string_view kLogTarget = "nimbrel_connect_proxy::server";
// Each direction of a blind tunnel or a switched connection.
inline constexpr std::size_t kRelayBufferBytes = 64 * 1024;

struct ConnectProxyTimeouts {
    Duration head = std::chrono::seconds(30);            // the whole CONNECT head
    Duration connect = std::chrono::seconds(30);         // each TCP connect attempt
    Duration proxy_reply = std::chrono::seconds(30);     // the upstream proxy's CONNECT reply
    Duration handshake = std::chrono::seconds(30);       // each TLS handshake
    Duration browser_idle = std::chrono::seconds(300);   // each read or write towards the browser
    Duration upstream_idle = std::chrono::seconds(300);  // each read or write towards the real server
    Duration tunnel_idle = std::chrono::minutes(15);     // a blind tunnel without a byte either way
};

// What every tunnel shares: read-only after start-up.
struct TunnelEnv {
    RootCa ca;
    std::shared_ptr<const inspector::Inspector> inspector;
    std::optional<HostOverrides> host_overrides;
    // Client side towards real servers: peer and host-name verification on.
    std::shared_ptr<asio::ssl::context> upstream_tls;
    std::string upstream_proxy_file;
    DialOptions dial;
    ConnectProxyTimeouts timeouts;
    std::size_t body_limit = kBodyLimit;
};

// The client configuration for real servers: verified against `roots` (DER
// certificates) when given, else against the built-in trust anchors.
Result<std::shared_ptr<asio::ssl::context>> upstream_tls_context(
    const std::optional<std::vector<crypto::Bytes>>& roots);
// The server configuration for one tunnel: the leaf alone as chain, no ALPN.
Result<std::unique_ptr<asio::ssl::context>> browser_tls_context(const LeafCertificate& leaf);

// `client` is the browser's connection behind the CONNECT head; `buffered`
// the bytes it already sent past the head. Success when the browser closes
// between two requests.
asio::awaitable<Status> intercept_tunnel(tcp::socket client, std::string buffered, std::string host, std::uint16_t port,
                                         std::shared_ptr<const TunnelEnv> env);

// The request's inspection: multipart/form-data bodies by their fields and
// files, every other body as its UTF-8 reading.
asio::awaitable<common::InspectionResult> inspect_request(std::shared_ptr<const inspector::Inspector> inspector,
                                                          const HttpMessage& request);
// `body` (the message's body with its content codings undone) by the
// message's kind: multipart/form-data requests by their fields and files,
// everything else as its UTF-8 reading.
asio::awaitable<common::InspectionResult> inspect_body(std::shared_ptr<const inspector::Inspector> inspector,
                                                       const HttpMessage& message, std::string_view body,
                                                       bool response);
// The codings of every Content-Encoding header of `m`, in order.
std::vector<std::string> message_codings(const HttpMessage& m);
// Redact becomes Block: a multipart body is never rewritten.
asio::awaitable<common::InspectionResult> inspect_multipart(std::shared_ptr<const inspector::Inspector> inspector,
                                                            std::string_view content_type, std::string_view body);

// "HTTP/1.1 403 Forbidden" with {"error":{"message":...,"finding_count":N}}.
HttpMessage blocked_reply(bool request, std::size_t finding_count);

// Whether the request's Host headers and absolute-form target (when present)
// name the tunnel's host (ASCII case-insensitive) and, when they give one,
// its port. Anything else must not be sent down this tunnel's connection.
bool request_targets_host(const HttpMessage& request, std::string_view host, std::uint16_t port);

}  // namespace nimbrel::connect_proxy
