// Showing and replacing the running policy, and the console page.
#include "common.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/local_api/body.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/policy/policy_json.hpp"

namespace nimbrel::local_api {

asio::awaitable<http::Response> handle_ui_policy_get(LocalApiState state, http::Request&) {
    std::string body = state.inspector->policy().to_json();
    co_return http::Response::json(200, std::move(body));
}

asio::awaitable<http::Response> handle_ui_policy_post(LocalApiState state, http::Request& request) {
    // The strict reader of the policy document; a refused body changes nothing.
    auto policy = read_json_body<policy::PolicyConfig>(request);
    if (!policy) co_return std::move(policy.error());
    state.inspector->replace_policy(std::move(*policy));
    std::string reply = R"({"applied":true)";
    if (state.policy_sync_active)
        reply += R"(,"warning":"Central policy sync is active on this Agent. This change is in-memory only and may be )"
                 R"(overwritten the next time a signed policy is synced from its configured source.")";
    reply += '}';
    co_return http::Response::json(200, std::move(reply));
}

asio::awaitable<http::Response> handle_console_page(LocalApiState, http::Request&) {
    http::Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    // The page changes the policy at a click: no other site may frame it,
    // and nothing but its own script may run in it.
    r.headers.push_back({"Content-Security-Policy", console_page_csp()});
    r.headers.push_back({"X-Frame-Options", "DENY"});
    r.headers.push_back({"Referrer-Policy", "no-referrer"});
    r.body = std::string(console_page_html());
    co_return r;
}

}  // namespace nimbrel::local_api
