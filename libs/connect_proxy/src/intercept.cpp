#include "nimbrel/connect_proxy/intercept.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/stream_base.hpp>
#include <fmt/format.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/proxy/answer.hpp"
#include "nimbrel/proxy/multipart.hpp"
#include "nimbrel/proxy/request_road.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "openssl_handles.hpp"

namespace nimbrel::connect_proxy {

using common::Action;
using common::InspectionResult;
using logging::Level;

namespace {

using detail::Cert;
using detail::ossl_error;
using detail::Pkey;

Result<Cert> parse_cert(const crypto::Bytes& der) {
    const unsigned char* p = der.data();
    Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(ossl_error("invalid certificate"));
    return x;
}

HttpMessage misdirected_reply() {
    HttpMessage m;
    m.start_line = "HTTP/1.1 421 Misdirected Request";
    m.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    m.body = "This connection only carries requests for the host it was opened to.\n";
    return m;
}

bool is_head_request(std::string_view start_line) {
    return start_line.starts_with("HEAD ") || start_line.starts_with("HEAD\t");
}

std::vector<logging::Field> fields(std::string_view host, std::size_t findings) {
    return {{"host", std::string(host)}, {"findings", std::to_string(findings)}};
}

// One request to the real server over a connection of its own.
asio::awaitable<Result<HttpMessage>> forward(const HttpMessage& request, const std::string& host, std::uint16_t port,
                                             const TunnelEnv& env) {
    auto ip = ip_literal(host);
    if (!ip && !is_dns_name(host)) co_return fail(fmt::format("invalid server name: {}", host));

    if (!env.upstream_tls) co_return fail("no TLS client configuration for real servers");
    auto conn = co_await dial_upstream(host, port, env.host_overrides, env.upstream_proxy_file, env.dial);
    if (!conn) co_return std::unexpected(std::move(conn.error()));

    TlsStream up(PrefixedSocket(std::move(conn->socket), std::move(conn->pending)), *env.upstream_tls,
                 TimeLimit{env.timeouts.handshake, std::nullopt});
    SSL* ssl = up.native_handle();
    if (ip) {
        const std::string text = ip->to_string();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), text.c_str()) != 1)
            co_return fail(ossl_error("failed to set the server address to verify"));
    } else {
        std::string name = host;
        if (!name.empty() && name.back() == '.') name.pop_back();
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
            co_return fail(ossl_error("failed to set the server name"));
    }
    if (auto hs = co_await up.handshake(asio::ssl::stream_base::client); !hs) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK)
            co_return fail(fmt::format("certificate verify failed for {}: {}", host, X509_verify_cert_error_string(v)));
        co_return std::unexpected(std::move(hs.error()));
    }
    up.set_limit(TimeLimit{env.timeouts.upstream_idle, std::nullopt});
    if (auto w = co_await write_message(up, request); !w) co_return std::unexpected(std::move(w.error()));

    BufferedReader reader(up);
    ReadOptions o;
    o.limit = env.body_limit;
    o.read_to_eof = true;
    o.head_request = is_head_request(request.start_line);
    // Interim answers (100 Continue, 103 Early Hints) are skipped; the final
    // one is what the browser gets.
    for (int interim = 0;; ++interim) {
        auto m = co_await read_message(reader, o);
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return fail("upstream closed the connection without responding");
        auto code = status_code((*m)->start_line);
        if (code && *code >= 100 && *code < 200 && *code != 101 && interim < 16) continue;
        up.close();
        co_return std::move(**m);
    }
}

// "host[:port]" after an optional "userinfo@".
bool authority_matches(std::string_view a, std::string_view host, std::uint16_t port) {
    if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
    std::string_view h = a;
    std::string_view p;
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        h = a.substr(0, close + 1);
        auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            p = rest.substr(1);
        }
    } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
        h = a.substr(0, colon);
        p = a.substr(colon + 1);
    }
    if (!iequals_ascii(h, host)) return false;
    if (p.empty()) return true;
    if (p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v == port;
}

struct IssueLeafJob {
    std::shared_ptr<const TunnelEnv> env;
    std::string host;
    Result<LeafCertificate> operator()() const { return env->ca.issue_leaf(host); }
};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> upstream_tls_context(const std::optional<std::vector<crypto::Bytes>>& roots) {
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX* c = ctx->native_handle();
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        if (roots) {
            X509_STORE* store = SSL_CTX_get_cert_store(c);
            for (const auto& der : *roots) {
                auto x = parse_cert(der);
                if (!x) return std::unexpected(std::move(x.error()));
                if (X509_STORE_add_cert(store, x->get()) != 1) return fail(ossl_error("failed to add a trusted root"));
            }
        } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
            return fail(ossl_error("failed to load the system's CA store"));
        }
        return ctx;
    } catch (const std::exception& e) {
        return fail(std::string("failed to build the TLS client configuration: ") + e.what());
    }
}

Result<std::unique_ptr<asio::ssl::context>> browser_tls_context(const LeafCertificate& leaf) {
    try {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX* c = ctx->native_handle();
        auto x = parse_cert(leaf.cert_der);
        if (!x) return std::unexpected(std::move(x.error()));
        if (SSL_CTX_use_certificate(c, x->get()) != 1) return fail(ossl_error("failed to use the leaf certificate"));
        const unsigned char* p = leaf.key_pkcs8_der.data();
        PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(leaf.key_pkcs8_der.size()));
        if (!p8) return fail(ossl_error("invalid leaf key"));
        Pkey key(EVP_PKCS82PKEY(p8));
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!key) return fail(ossl_error("invalid leaf key"));
        if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
            return fail(ossl_error("failed to use the leaf key"));
        return ctx;
    } catch (const std::exception& e) {
        return fail(std::string("failed to build the TLS server configuration: ") + e.what());
    }
}

HttpMessage blocked_reply(bool request, std::size_t finding_count) {
    HttpMessage m;
    m.start_line = "HTTP/1.1 403 Forbidden";
    m.headers.emplace_back("Content-Type", "application/json");
    m.body = fmt::format(R"({{"error":{{"message":"{} blocked by Nimbrel policy","finding_count":{}}}}})",
                         request ? "Request" : "Response", finding_count);
    return m;
}

bool request_targets_host(const HttpMessage& request, std::string_view host, std::uint16_t port) {
    for (const auto& [n, v] : request.headers)
        if (iequals_ascii(n, "host") && !authority_matches(v, host, port)) return false;
    // An absolute-form target names its own authority.
    std::string_view line = request.start_line;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;
    std::string_view target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    std::string lower = ascii_lower(target.substr(0, 8));
    std::size_t skip = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
    if (skip == 0) return true;
    std::string_view rest = target.substr(skip);
    return authority_matches(rest.substr(0, rest.find_first_of("/?#")), host, port);
}


asio::awaitable<InspectionResult> inspect_request(std::shared_ptr<const inspector::Inspector> inspector,
                                                  const HttpMessage& request) {
    const std::string content_type(request.header("content-type").value_or(""));
    if (ascii_lower(content_type).starts_with("multipart/form-data"))
        co_return co_await proxy::inspect_multipart(std::move(inspector), content_type, request.body, kLogTarget);
    std::string text = proxy::decode_utf8_replacing(request.body);
    co_return co_await proxy::inspect_text(std::move(inspector), std::move(text), proxy::TextKind::Prompt);
}

asio::awaitable<Status> intercept_tunnel(tcp::socket client, std::string buffered, std::string host, std::uint16_t port,
                                         std::shared_ptr<const TunnelEnv> env) {
    // Key generation and signing take a moment; off the I/O threads.
    IssueLeafJob issue{env, host};
    auto leaf = co_await runtime::run_blocking(std::move(issue));
    if (!leaf) co_return std::unexpected(std::move(leaf.error()));
    auto ctx = browser_tls_context(*leaf);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));

    TlsStream browser(PrefixedSocket(std::move(client), std::move(buffered)), **ctx,
                      TimeLimit{env->timeouts.handshake, std::nullopt});
    if (auto hs = co_await browser.handshake(asio::ssl::stream_base::server); !hs)
        co_return std::unexpected(std::move(hs.error()).context("TLS handshake with the browser failed"));
    browser.set_limit(TimeLimit{env->timeouts.browser_idle, std::nullopt});

    BufferedReader reader(browser);
    ReadOptions read_options;
    read_options.limit = env->body_limit;
    for (;;) {
        auto next = co_await read_message(reader, read_options);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) co_return Status{};
        HttpMessage request = std::move(**next);

        if (!request_targets_host(request, host, port)) {
            logging::log(Level::Warn, kLogTarget, "browser request for another host refused",
                         {{"host", host}, {"requested", file_inspector::escape_control_chars(
                                                           request.header("host").value_or(request.start_line))}});
            const HttpMessage reply = misdirected_reply();
            if (auto w = co_await write_message(browser, reply); !w) co_return w;
            continue;
        }

        InspectionResult verdict = co_await inspect_request(env->inspector, request);
        const Action action = common::enforcement_action(verdict.action);
        if (action == Action::Block) {
            logging::log(Level::Warn, kLogTarget, "browser AI request blocked by Nimbrel policy",
                         fields(host, verdict.findings.size()));
            const HttpMessage reply = blocked_reply(true, verdict.findings.size());
            if (auto w = co_await write_message(browser, reply); !w) co_return w;
            continue;
        }
        if (action == Action::Redact) {
            logging::log(Level::Info, kLogTarget, "browser AI request redacted by Nimbrel policy",
                         fields(host, verdict.findings.size()));
            request.body = std::move(verdict.sanitized_prompt);
        }
        verdict = InspectionResult();

        auto response = co_await forward(request, host, port, *env);
        if (!response) co_return std::unexpected(std::move(response.error()));
        request = HttpMessage();

        std::string answer_text = proxy::decode_utf8_replacing(response->body);
        InspectionResult answer = co_await proxy::inspect_text(env->inspector, std::move(answer_text), proxy::TextKind::Answer);
        const Action answer_action = common::enforcement_action(answer.action);
        if (answer_action == Action::Block) {
            logging::log(Level::Warn, kLogTarget, "browser AI response blocked by Nimbrel policy",
                         fields(host, answer.findings.size()));
            *response = blocked_reply(false, answer.findings.size());
        } else if (answer_action == Action::Redact) {
            logging::log(Level::Info, kLogTarget, "browser AI response redacted by Nimbrel policy",
                         fields(host, answer.findings.size()));
            response->body = std::move(answer.sanitized_prompt);
        }
        if (auto w = co_await write_message(browser, *response); !w) co_return w;
    }
}

}  // namespace nimbrel::connect_proxy
