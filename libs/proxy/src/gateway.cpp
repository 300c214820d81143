/*
 * Builds the gateway's request handler and runs its listener. The router holds one shared state,
 * made of a copy of the config and one upstream client, and sends /mcp to the MCP relay and every
 * other path to the timed AI road. serve_gateway loads any TLS files, binds the listener, and only
 * then builds the router and starts serving.
 */
#include "nimbrel/proxy/gateway.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "nimbrel/base/text.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/request_road.hpp"

namespace nimbrel::proxy {

Result<GatewayRouter> gateway_router(const GatewayConfig& config) {
    auto client = http::HttpClient::create(config.client_options);
    if (!client) return fail(Error("failed to build upstream HTTP client", {client.error().message()}));
    GatewayRouter router;
    // The config is copied once into shared const storage, so the router does not depend on the
    // caller's copy outliving it.
    router.state = GatewayState{std::make_shared<const GatewayConfig>(config), std::move(*client)};
    router.handler = [state = router.state](http::Request& req) -> asio::awaitable<http::Response> {
        // This is an exact match: "/mcp/" or "/mcp/x" take the AI road.
        if (req.path() == "/mcp") {
            // Each request gets its own copy of the state, so the coroutine frame keeps the config
            // and client alive for as long as it runs.
            GatewayState copy = state;
            if (req.method == "POST") co_return co_await handle_mcp_request(std::move(copy), req);
            http::Response r;
            r.status = 405;
            r.headers.push_back({"Allow", "POST"});
            co_return r;
        }
        GatewayState copy = state;
        co_return co_await handle_ai_request(std::move(copy), req);
    };
    return router;
}

asio::awaitable<http::Response> handle_ai_request(GatewayState state, http::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    http::Response r = co_await proxy_ai_request(std::move(state), request);
    // Records seconds as a double, covering only the time spent in proxy_ai_request.
    metrics::observe_latency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    co_return r;
}

asio::awaitable<Status> serve_gateway(GatewayConfig config) {
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = config.bind_addr.to_string();
    std::shared_ptr<http::TlsContext> tls;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    // The key pair is loaded before binding, so bad certificate files cause a failure without
    // taking the port.
    if (config.tls) {
        auto loaded = http::load_tls_pem(config.tls->cert_path, config.tls->key_path);
        if (!loaded)
            co_return fail(
                runtime::tls_load_error(config.tls->cert_path, config.tls->key_path, loaded.error().message()));
        tls = std::move(*loaded);
        logging::info(kLogTarget, "Nimbrel local AI proxy listening on {} (TLS, upstream: {})", addr,
                      config.upstream_base_url);
        auto bound = runtime::bind_listener(ex, config.bind_addr);
        if (!bound) co_return fail(bound.error());
        acceptor.emplace(std::move(*bound));
    } else {
        auto bound = runtime::bind_listener(ex, config.bind_addr);
        if (!bound) co_return fail(bound.error());
        acceptor.emplace(std::move(*bound));
        logging::info(kLogTarget, "Nimbrel local AI proxy listening on {} (upstream: {})", addr,
                      config.upstream_base_url);
    }
    // The router is built after binding; if its client cannot be built, the freshly bound acceptor
    // is dropped along with the returned error.
    auto router = gateway_router(config);
    if (!router) co_return fail(router.error());
    http::ServerOptions options = config.server_options;
    http::Handler handler = std::move(router->handler);
    // tls stays null when the listener serves plain HTTP.
    co_return co_await http::serve(*acceptor, std::move(handler), std::move(options), std::move(tls));
}

}  // namespace nimbrel::proxy
