#pragma once
// The AI gateway: the local reverse proxy to which applications send their
// OpenAI-style calls. One request travels
//   serve_gateway → gateway_router → handle_ai_request → proxy_ai_request
//   (request_road.hpp) → provider or single upstream → answer inspection
//   (answer.hpp) → client.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/proxy/gateway_state.hpp"
#include "nimbrel/runtime/listener.hpp"

namespace nimbrel::proxy {

struct GatewayRouter {
    GatewayState state;
    http::Handler handler;
};

// POST /mcp → the MCP endpoint, another method there → 405, everything
// else → handle_ai_request. Fails only when the upstream client cannot be built.
Result<GatewayRouter> gateway_router(const GatewayConfig& config);

// Times the request road; the observation ends when the answer head is ready.
asio::awaitable<http::Response> handle_ai_request(GatewayState state, http::Request& request);

// The MCP relay: JSON-RPC bodies are forwarded to the MCP upstream, tool
// calls only once the firewall allows them (see mcp.hpp).
asio::awaitable<http::Response> handle_mcp_request(GatewayState state, http::Request& request);

// Runs the listener; returns only with an error.
asio::awaitable<Status> serve_gateway(GatewayConfig config);
inline runtime::ListenerOp gateway_listener(GatewayConfig config) {
    return [config = std::move(config)]() { return serve_gateway(config); };
}

}  // namespace nimbrel::proxy
