/*
 * Carries an AI request through fixed stages: read, inspect, record, enforce, route and send. The
 * upstream's answer is then inspected before it reaches the caller. proxy_ai_request runs the
 * stages in that order, and the body that enforcement returns (as received or redacted) is what
 * route parses and forwards. route prefers a registry provider named by header or by the JSON
 * body's model; otherwise it uses the single configured upstream, with rewritten headers and an
 * origin-checked URL. handle_answer either streams event-stream answers through the event-stream
 * scanner, translating them per provider where needed, or buffers, translates and scans the body.
 * The header helpers drop hop-by-hop and framing headers and keep same-named headers together.
 */
#include "nimbrel/proxy/request_road.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <charconv>
#include <map>

#include "nimbrel/base/text.hpp"
#include "nimbrel/http/client.hpp"
#include "nimbrel/inspection/multipart.hpp"
#include "nimbrel/inspection/text.hpp"
#include "nimbrel/inspection/upload.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/metrics/metrics.hpp"
#include "nimbrel/proxy/answer.hpp"

namespace nimbrel::proxy {

using common::Action;
using common::InspectionResult;
using inspection::TextKind;
using logging::Level;

namespace {

http::Response text_reply(unsigned status, std::string body) { return http::Response::text(status, std::move(body)); }

// These names are dropped whatever the Connection header says; is_hop_by_hop adds the names that
// Connection lists.
bool fixed_hop_by_hop(std::string_view n) {
    static constexpr std::string_view names[] = {
        "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade", "proxy-connection", "expect"};
    for (auto h : names)
        if (iequals_ascii(n, h)) return true;
    return false;
}

// Groups values by (case-insensitive) name in order of first appearance.
http::Headers regroup(const http::Headers& in, const std::function<bool(std::string_view)>& drop,
                      const std::optional<http::Header>& extra = std::nullopt) {
    // Groups are keyed by lowercase name, while each header keeps its own casing. order records a
    // key only when first seen. For example, A:1, b:2, a:3 comes out as A:1, a:3, b:2. The extra
    // header joins its name's group, or goes last if the name is new.
    std::vector<std::string> order;
    std::map<std::string, http::Headers> groups;
    auto add = [&](const http::Header& h) {
        std::string key = ascii_lower(h.name);
        auto [it, inserted] = groups.try_emplace(key);
        if (inserted) order.push_back(key);
        it->second.push_back(h);
    };
    for (const auto& h : in)
        if (!drop(h.name)) add(h);
    if (extra) add(*extra);
    http::Headers out;
    out.reserve(in.size() + 1);
    for (const auto& k : order)
        for (auto& h : groups[k]) out.push_back(std::move(h));
    return out;
}

// The first Content-Type value, when it is usable text.
std::optional<std::string_view> usable_content_type(const http::Headers& headers) {
    // Only the first Content-Type counts. An empty or non-visible-ASCII value yields none, so
    // inspection falls back to plain text.
    auto v = http::find_header(headers, "content-type");
    if (!v || v->empty() || !http::is_visible_ascii(*v)) return std::nullopt;
    return v;
}

// The first non-identity content coding a request declares, if any.
std::optional<std::string> request_content_coding(const http::Headers& headers) {
    // Each value is split on commas and its tokens trimmed; empty and "identity" tokens are
    // skipped. So "identity, gzip" gives "gzip". A trailing comma leaves one empty token, and the
    // loop then ends.
    for (auto v : http::header_values(headers, "content-encoding")) {
        std::size_t start = 0;
        while (start <= v.size()) {
            auto comma = v.find(',', start);
            auto token =
                trim_ows(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!token.empty() && !iequals_ascii(token, "identity")) return std::string(token);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return std::nullopt;
}

// Where the answer goes after the upstream's head arrived.
struct Route {
    std::shared_ptr<const Provider> provider;  // null: the single upstream
    // The audit domain handed to scan_upstream_response: the provider's name, or the single
    // upstream's base URL.
    std::string domain;
};

asio::awaitable<http::Response> handle_answer(const GatewayState& state, const Route& route,
                                              http::ClientResponse answer) {
    // These answer headers are derived before the body is consumed, and the same set is used on
    // both the streamed and the buffered path.
    http::Headers headers = relayed_answer_headers(answer.headers);
    bool streamed = false;
    if (auto ct = http::find_header(answer.headers, "content-type");
        ct && http::is_visible_ascii(*ct) && is_event_stream(*ct))
        streamed = true;
    // Provider answers stream only as event streams. A single-upstream answer whose Content-Length
    // fully parses as a number above kRequestBodyLimit is streamed instead of buffered. A
    // malformed value such as "12abc" keeps the buffered path.
    if (!route.provider && !streamed) {
        if (auto cl = http::find_header(answer.headers, "content-length")) {
            std::uint64_t n = 0;
            auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (r.ec == std::errc() && r.ptr == cl->data() + cl->size() && n > kRequestBodyLimit) streamed = true;
        }
    }

    if (streamed) {
        std::unique_ptr<http::ByteStream> body = std::move(answer.body);
        if (route.provider) {
            StreamingMode mode = route.provider->streaming_mode();
            // route_to_provider already refuses requests with "stream": true for such providers.
            // An event-stream answer that arrives anyway gets a 500.
            if (mode.kind == StreamingMode::Kind::Unsupported) {
                logging::log(Level::Error, kLogTarget,
                             "reached streaming forward for a provider that doesn't support it — this is a bug",
                             {{"provider", route.provider->name()}});
                co_return text_reply(500, "streaming not supported for this provider");
            }
            // Only Translate wraps the stream, so the scanner sees translated events; any other
            // mode passes the upstream bytes through as they are.
            if (mode.kind == StreamingMode::Kind::Translate)
                body = translate_event_stream(std::move(body), std::move(mode.translator));
        }
        http::Response r;
        r.status = answer.status;
        r.headers = std::move(headers);
        // Every streamed answer, from a provider or not, passes through scan_event_stream with the
        // configured inspector.
        r.stream = scan_event_stream(state.config->inspector, std::move(body));
        co_return r;
    }

    // The buffered path reads at most buffered_answer_limit bytes, and any read failure becomes a
    // 502. The upstream stream is released once read.
    auto bytes = co_await http::read_all(*answer.body, state.config->buffered_answer_limit);
    answer.body.reset();
    if (!bytes) {
        logging::error(kLogTarget, "failed to read upstream response body: {}", bytes.error().message());
        co_return text_reply(502, "failed to read upstream response");
    }
    std::string body = std::move(*bytes);
    // Provider bodies are translated before scanning, so inspection sees the translated text; a
    // translation failure becomes a 502.
    if (route.provider) {
        auto translated = route.provider->translate_response(body);
        if (!translated) {
            logging::log(Level::Error, kLogTarget,
                         fmt::format("provider response translation failed: {}", translated.error().message()),
                         {{"provider", route.provider->name()}});
            co_return text_reply(502, "provider response translation failed");
        }
        body = std::move(*translated);
    }
    // Copied because route is a const reference and scan_upstream_response takes the domain by
    // value.
    std::string domain = route.domain;
    co_return co_await scan_upstream_response(state, answer.status, std::move(headers), std::move(body),
                                              std::move(domain));
}

}  // namespace

// A name is hop-by-hop when it is on the fixed list or is a comma-separated token in any
// Connection value, compared case-insensitively. For example, "Connection: close, X-Trace" makes
// "x-trace" hop-by-hop.
bool is_hop_by_hop(std::string_view name, const http::Headers& headers) {
    if (fixed_hop_by_hop(name)) return true;
    for (auto v : http::header_values(headers, "connection")) {
        std::size_t start = 0;
        for (;;) {
            auto comma = v.find(',', start);
            auto token =
                trim_ows(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!token.empty() && iequals_ascii(token, name)) return true;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return false;
}

http::Headers single_upstream_headers(const http::Headers& client_headers, const std::optional<std::string>& api_key) {
    std::optional<http::Header> auth;
    // A configured key adds a Bearer Authorization header, placed through regroup in its name's
    // group.
    if (api_key) auth = http::Header{"Authorization", "Bearer " + *api_key};
    return regroup(
        client_headers,
        [&](std::string_view n) {
            // Host and Content-Length are dropped so the caller's connection values are not
            // carried upstream. Accept-Encoding is dropped so the upstream is not asked for a
            // coding the caller picked.
            return iequals_ascii(n, "host") || iequals_ascii(n, "content-length") ||
                   iequals_ascii(n, "accept-encoding") || is_hop_by_hop(n, client_headers);
        },
        auth);
}

namespace {
// A header name the client could not parse would corrupt the answer head.
bool is_token(std::string_view n) {
    // Rejects empty names, control characters, space, DEL and above, and the separator characters
    // listed below.
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}
}  // namespace

http::Headers relayed_answer_headers(const http::Headers& upstream_headers) {
    http::Headers clean;
    clean.reserve(upstream_headers.size());
    // Headers with a non-token name, or a value holding CR, LF or NUL, are dropped before
    // regrouping so they cannot split the answer head.
    for (const auto& h : upstream_headers)
        if (is_token(h.name) && h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
            clean.push_back(h);
    // Content-Length, Content-Encoding and hop-by-hop headers are not relayed. The Connection
    // lists are read from the cleaned set, so only Connection headers that survived cleaning
    // count.
    return regroup(clean, [&](std::string_view n) {
        return iequals_ascii(n, "content-length") || iequals_ascii(n, "content-encoding") || is_hop_by_hop(n, clean);
    });
}

Result<std::string> single_upstream_url(std::string_view base_url, std::string_view target) {
    std::string path_and_query;
    if (target.starts_with('/')) {
        path_and_query = std::string(target);
    } else {
        auto abs = boost::urls::parse_absolute_uri(target);
        if (!abs || !abs->has_authority()) return fail("invalid request target");
        path_and_query = std::string(abs->encoded_path());
        if (path_and_query.empty()) path_and_query = "/";
        if (abs->has_query()) path_and_query += "?" + std::string(abs->encoded_query());
    }
    std::string url = join_base_url(base_url, path_and_query);
    // The target must never move the request (and its key) to another origin.
    auto b = boost::urls::parse_uri(base_url);
    auto u = boost::urls::parse_uri(url);
    if (!b || !u) return fail("invalid request target");
    if (b->scheme() != u->scheme() || b->encoded_host() != u->encoded_host() || b->port() != u->port() ||
        b->has_userinfo() != u->has_userinfo() || b->encoded_userinfo() != u->encoded_userinfo())
        return fail("invalid request target");
    return url;
}

namespace {

// Read: the body arrived whole within the limit, and uncompressed (a
// compressed body would pass uninspected). Otherwise the refusal.
std::optional<http::Response> refuse_unreadable(const http::Request& request) {
    // A body that failed to read is refused first, with a 400, before any coding check.
    if (request.body_error) {
        logging::error(kLogTarget, "failed to read request body: {}", *request.body_error);
        return text_reply(400, "failed to read request body");
    }
    // Any non-identity coding gives a 415 that names the first such coding found.
    if (auto coding = request_content_coding(request.headers)) {
        logging::warn(kLogTarget, "request refused: unsupported Content-Encoding '{}'", *coding);
        return text_reply(415, fmt::format("request bodies with Content-Encoding '{}' are not accepted; send the "
                                           "body uncompressed",
                                           *coding));
    }
    return std::nullopt;
}

// Inspect: a multipart upload by its fields and extracted files, anything
// else as text.
asio::awaitable<InspectionResult> inspect_request(const GatewayState& state, const http::Request& request) {
    auto content_type = usable_content_type(request.headers);
    // The multipart match is a case-insensitive prefix of the whole Content-Type value.
    if (content_type && ascii_lower(*content_type).starts_with("multipart/form-data"))
        co_return co_await inspection::inspect_multipart(state.config->inspector, *content_type, request.body,
                                                         kLogTarget);
    // Invalid UTF-8 is decoded lossily so text inspection always receives a string.
    std::string text = decode_utf8_lossy(request.body);
    co_return co_await inspection::inspect_text(state.config->inspector, std::move(text), TextKind::Prompt);
}

// Enforce: the 403 for a Block, else the body to forward (redacted or as received).
std::expected<std::string, http::Response> enforce(InspectionResult& result, http::Request& request,
                                                   const std::string& path) {
    // Only Block and Redact change what happens here; any other enforcement action forwards the
    // body as received.
    const Action action = common::enforcement_action(result.action);
    const std::string findings = std::to_string(result.findings.size());
    if (action == Action::Block) {
        logging::log(Level::Warn, kLogTarget, "request blocked by Nimbrel policy",
                     {{"path", path}, {"findings", findings}});
        return std::unexpected(http::Response::json(
            403, policy_violation_json("Request blocked by Nimbrel policy", result.findings.size())));
    }
    if (action == Action::Redact) {
        logging::log(Level::Info, kLogTarget, "request redacted by Nimbrel policy", {{"findings", findings}});
        // Moves the sanitized text out of result, which proxy_ai_request resets right after.
        return std::move(result.sanitized_prompt);
    }
    // Moves the body out of the request; later stages use the returned string, not request.body.
    return std::move(request.body);
}

// The member `name` of an object, if any.
const json::Value* member(const json::Value& v, std::string_view name) {
    return v.is_object() ? v.as_object().find(name) : nullptr;
}

struct Routed {
    http::ClientRequest request;
    Route route;
};

// The provider a JSON body names (by header or model), if the registry has one.
struct ProviderChoice {
    std::shared_ptr<const Provider> provider;
    std::optional<json::Value> json;
    std::string model;
};

ProviderChoice choose_provider(const GatewayConfig& config, const http::Request& request, const std::string& body) {
    ProviderChoice choice;
    // Without a registry, or with a body that is not JSON, provider stays null and the request
    // goes to the single upstream.
    if (!config.providers) return choice;
    auto parsed = json::parse_value(body);
    if (!parsed) return choice;
    choice.json = std::move(*parsed);
    std::optional<std::string_view> explicit_provider;
    // x-provider takes precedence. If it is present but not visible ASCII, x-llm-provider is not
    // consulted and the model alone decides.
    if (auto v = http::find_header(request.headers, "x-provider")) {
        if (http::is_visible_ascii(*v)) explicit_provider = *v;
    } else if (auto w = http::find_header(request.headers, "x-llm-provider")) {
        if (http::is_visible_ascii(*w)) explicit_provider = *w;
    }
    // A missing or non-string model leaves the model empty, which provider_key maps to "openai".
    if (const json::Value* m = member(*choice.json, "model"); m && m->is_string()) choice.model = m->as_string();
    choice.provider = config.providers->resolve(explicit_provider, choice.model);
    return choice;
}

std::expected<Routed, http::Response> route_to_provider(ProviderChoice& choice, const std::string& path) {
    const auto& provider = choice.provider;
    const json::Value* stream_flag = member(*choice.json, "stream");
    // Only a boolean true counts; a string "true" does not trigger the streaming refusal.
    if (stream_flag && stream_flag->kind() == json::Value::Kind::Bool && stream_flag->as_bool() &&
        provider->streaming_mode().kind == StreamingMode::Kind::Unsupported) {
        logging::log(Level::Warn, kLogTarget,
                     "streaming request rejected — provider doesn't support streaming response translation yet",
                     {{"provider", provider->name()}, {"model", choice.model}});
        std::string body = "{\"error\":{\"message\":";
        json::append_string(body, unsupported_streaming_message(provider->name()));
        body += ",\"type\":\"nimbrel_unsupported_streaming\"}}";
        return std::unexpected(http::Response::json(400, std::move(body)));
    }
    // Counted before translation, so requests whose translation fails are counted too.
    metrics::record_provider_request(provider->name());
    auto built = provider->build_request(path, *choice.json);
    if (!built) {
        logging::log(Level::Warn, kLogTarget,
                     fmt::format("provider request translation failed: {}", built.error().message()),
                     {{"provider", provider->name()}});
        return std::unexpected(
            text_reply(400, fmt::format("provider request translation failed: {}", built.error().message())));
    }
    Routed r;
    // Provider requests are always POST and carry only the headers the provider built; the
    // caller's headers are not forwarded.
    r.request.method = "POST";
    r.request.url = std::move(built->url);
    for (auto& [n, v] : built->headers) r.request.headers.push_back({std::move(n), std::move(v)});
    r.request.body = std::move(built->body);
    r.route.provider = provider;
    r.route.domain = provider->name();
    return r;
}

std::expected<Routed, http::Response> route_to_single_upstream(const GatewayConfig& config,
                                                               const http::Request& request, std::string body) {
    // A target that fails single_upstream_url (not origin or absolute form, or one that changes
    // origin) gets a 400.
    auto url = single_upstream_url(config.upstream_base_url, request.target);
    if (!url) {
        logging::warn(kLogTarget, "request refused: request target is not in origin form");
        return std::unexpected(text_reply(400, "invalid request target"));
    }
    metrics::record_provider_request("legacy_upstream");
    Routed r;
    r.request.method = request.method;
    r.request.url = std::move(*url);
    r.request.headers = single_upstream_headers(request.headers, config.upstream_api_key);
    r.request.body = std::move(body);
    r.route.domain = config.upstream_base_url;
    return r;
}

// Route: a provider of the registry when one matches, else the single upstream.
std::expected<Routed, http::Response> route(const GatewayConfig& config, const http::Request& request,
                                            const std::string& path, std::string body) {
    // The JSON is parsed from the enforced body, so a redacted body decides the provider and
    // model.
    ProviderChoice choice = choose_provider(config, request, body);
    if (choice.provider) return route_to_provider(choice, path);
    return route_to_single_upstream(config, request, std::move(body));
}

// Send, then hand the answer to the answer stage.
asio::awaitable<http::Response> send(const GatewayState& state, Routed routed) {
    // Computed before the request is moved into the client.
    const std::string log_url = http::loggable_url(routed.request.url);
    auto answer = co_await state.client->send(std::move(routed.request));
    if (!answer) {
        std::vector<logging::Field> fields;
        if (routed.route.provider) fields.push_back({"provider", routed.route.provider->name()});
        logging::log(Level::Error, kLogTarget,
                     fmt::format("upstream request to {} failed: {}", log_url, answer.error().message()), fields);
        co_return text_reply(502, "upstream request failed");
    }
    co_return co_await handle_answer(state, routed.route, std::move(*answer));
}

}  // namespace

asio::awaitable<http::Response> proxy_ai_request(GatewayState state, http::Request& request) {
    if (auto refusal = refuse_unreadable(request)) co_return std::move(*refusal);
    // Taken before enforce moves the body out of the request.
    const std::string path = request.path();
    InspectionResult result = co_await inspect_request(state, request);
    std::string audit_domain = path;
    // The scan is recorded before enforcement, so blocked requests are recorded too.
    co_await record_scan(state, "request", std::move(audit_domain), result);
    auto forward_body = enforce(result, request, path);
    if (!forward_body) co_return std::move(forward_body.error());
    // Drops the findings and any remaining sanitized text before the upstream round trip.
    result = InspectionResult();
    auto routed = route(*state.config, request, path, std::move(*forward_body));
    if (!routed) co_return std::move(routed.error());
    co_return co_await send(state, std::move(*routed));
}

}  // namespace nimbrel::proxy
