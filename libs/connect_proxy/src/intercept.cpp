/*
 * Ends a browser's TLS tunnel with a leaf certificate issued for the tunnel's host. It then reads
 * HTTP requests one at a time and refuses any aimed at another authority. Each request and its
 * answer are inspected, and allowed or redacted requests are forwarded to the real server over a
 * verified TLS connection. intercept_tunnel drives the loop: judge decodes content codings and
 * turns the inspector's result into allow, redact or block, and forward keeps one server
 * connection per tunnel in an Upstream, retrying once when a kept connection proves dead. A 101
 * answer to a requested upgrade stops inspection and hands both streams to relay_switched, which
 * copies bytes both ways under an idle watchdog.
 */
#include "nimbrel/connect_proxy/intercept.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/base/net.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/connect_proxy/content_coding.hpp"
#include "nimbrel/connect_proxy/trust_anchors.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/inspection/multipart.hpp"
#include "nimbrel/inspection/text.hpp"
#include "nimbrel/inspection/upload.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/logging/logging.hpp"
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

// Decodes one DER certificate into an owned handle. A failure carries the first queued OpenSSL
// error as text.
Result<Cert> parse_cert(const crypto::Bytes& der) {
    const unsigned char* p = der.data();
    Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(ossl_error("invalid certificate"));
    return x;
}

// Sent for a request naming a host other than the tunnel's. The request loop continues after
// writing it, so the tunnel stays open for later requests.
HttpMessage misdirected_reply() {
    HttpMessage m;
    m.start_line = "HTTP/1.1 421 Misdirected Request";
    m.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    m.body = "This connection only carries requests for the host it was opened to.\n";
    return m;
}

// The method match is case-sensitive. The required space or tab after "HEAD" keeps a longer method
// name from matching.
bool is_head_request(std::string_view start_line) {
    return start_line.starts_with("HEAD ") || start_line.starts_with("HEAD\t");
}

// Log fields shared by the block and redact messages: the tunnel host and how many findings the
// inspector reported.
std::vector<logging::Field> fields(std::string_view host, std::size_t findings) {
    return {{"host", std::string(host)}, {"findings", std::to_string(findings)}};
}

// A connection to the real server, kept for the next request of the tunnel
// while the server allows it.
struct Upstream {
    std::unique_ptr<TlsStream> tls;
    std::unique_ptr<BufferedReader> reader;
    // The reader is reset before the stream because it was built on a reference to *tls and must
    // not outlive it.
    void close() {
        if (tls) tls->close();
        reader.reset();
        tls.reset();
    }
};

// Opens a verified TLS connection to the real server. The host must be an IP literal or a DNS
// name, and env.upstream_tls must be set. An IP literal is checked against the certificate as an
// address and gets no SNI. A DNS name is checked without partial wildcards and also sent as SNI.
asio::awaitable<Result<Upstream>> open_upstream(const std::string& host, std::uint16_t port, const TunnelEnv& env) {
    auto ip = ip_literal(host);
    if (!ip && !is_dns_name(host)) co_return fail(fmt::format("invalid server name: {}", host));

    if (!env.upstream_tls) co_return fail("no TLS client configuration for real servers");
    auto conn = co_await dial_upstream(host, port, env.host_overrides, env.upstream_proxy_file, env.dial);
    // Dial errors pass through unchanged, so the caller sees the connect or proxy failure itself.
    if (!conn) co_return std::unexpected(std::move(conn.error()));

    Upstream up;
    // Bytes that dial_upstream already read past its own exchange (conn->pending) are replayed
    // ahead of the socket. The handshake runs under the handshake time limit.
    up.tls = std::make_unique<TlsStream>(PrefixedSocket(std::move(conn->socket), std::move(conn->pending)),
                                         *env.upstream_tls, TimeLimit{env.timeouts.handshake, std::nullopt});
    SSL* ssl = up.tls->native_handle();
    if (ip) {
        const std::string text = ip->to_string();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), text.c_str()) != 1)
            co_return fail(ossl_error("failed to set the server address to verify"));
    } else {
        std::string name = host;
        // "api.example.com." becomes "api.example.com": certificates name hosts without the root
        // dot, so the dotted form would fail the name check.
        if (!name.empty() && name.back() == '.') name.pop_back();
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
            co_return fail(ossl_error("failed to set the server name"));
    }
    // On a failed handshake, the verify result separates a certificate rejection from a transport
    // failure, so the error names the reason, such as an expired or untrusted certificate.
    if (auto hs = co_await up.tls->handshake(asio::ssl::stream_base::client); !hs) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK)
            co_return fail(fmt::format("certificate verify failed for {}: {}", host, X509_verify_cert_error_string(v)));
        co_return std::unexpected(std::move(hs.error()));
    }
    // Once connected, the handshake limit gives way to the idle limit that applies while the
    // connection waits for requests.
    up.tls->set_limit(TimeLimit{env.timeouts.upstream_idle, std::nullopt});
    up.reader = std::make_unique<BufferedReader>(*up.tls);
    co_return up;
}

// Looks for a token in every header of that name, comparing case-insensitively after trimming each
// comma-separated piece. For example, "Connection: keep-alive, Close" splits into "keep-alive" and
// " Close". The second trims to "Close" and matches "close".
bool has_token(const HttpMessage& m, std::string_view header, std::string_view token) {
    for (const auto& [n, v] : m.headers) {
        if (!iequals_ascii(n, header)) continue;
        std::string_view rest = v;
        while (true) {
            auto comma = rest.find(',');
            if (iequals_ascii(trim_unicode(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Whether the server's connection may carry the next request: HTTP/1.1, not
// "Connection: close", and the answer ended by its own framing.
bool reusable(const HttpMessage& request, const HttpMessage& response) {
    // Any answer that is not HTTP/1.1, including HTTP/1.0 with keep-alive, closes the connection
    // after use.
    if (!response.start_line.starts_with("HTTP/1.1")) return false;
    // to_eof means the body ran until the server closed, so nothing is left to reuse. A close
    // token from either side also ends reuse.
    if (response.to_eof || has_token(response, "connection", "close") || has_token(request, "connection", "close"))
        return false;
    return true;
}

// NothingOnReused means a kept connection yielded not a single byte. forward then drops it and
// sends the same request on a fresh connection.
enum class Attempt { Answered, NothingOnReused };

// One request on `up`. A kept connection that the server closed while idle
// gives nothing at all; the request is then sent again on a new one.
asio::awaitable<Result<std::pair<Attempt, HttpMessage>>> exchange(Upstream& up, const HttpMessage& request, bool reused,
                                                                  const TunnelEnv& env) {
    // On a kept connection, a failed write is taken as the server having closed it while idle. On
    // a fresh connection it is an error.
    if (auto w = co_await write_message(*up.tls, request); !w) {
        if (reused) co_return std::pair{Attempt::NothingOnReused, HttpMessage()};
        co_return std::unexpected(std::move(w.error()));
    }
    ReadOptions o;
    o.limit = env.body_limit;
    // Lets an answer without length framing be read until the server closes. reusable then refuses
    // to keep that connection.
    o.read_to_eof = true;
    // An answer to HEAD carries no body, even when it has a Content-Length, so the reader must not
    // wait for one.
    o.head_request = is_head_request(request.start_line);
    // Interim answers (100 Continue, 103 Early Hints) are skipped; the final
    // one is what the browser gets.
    for (int interim = 0;; ++interim) {
        // The byte totals before and after tell "nothing at all" apart from a partial answer. Only
        // the first case is retried, since partial bytes show the server took the request.
        const std::uint64_t before = up.reader->total_read();
        auto m = co_await read_message(*up.reader, o);
        if (!m) {
            if (reused && interim == 0 && up.reader->total_read() == before)
                co_return std::pair{Attempt::NothingOnReused, HttpMessage()};
            co_return std::unexpected(std::move(m.error()));
        }
        if (!*m) {
            if (reused && interim == 0) co_return std::pair{Attempt::NothingOnReused, HttpMessage()};
            co_return fail("upstream closed the connection without responding");
        }
        auto code = status_code((*m)->start_line);
        // Skips every 1xx except 101, up to 16 of them. The 17th is returned as if final. Trace
        // for 100 then 200: interim 0 sees 100 and continues, then interim 1 returns the 200.
        if (code && *code >= 100 && *code < 200 && *code != 101 && interim < 16) continue;
        co_return std::pair{Attempt::Answered, std::move(**m)};
    }
}

// The request to the real server, on the tunnel's kept connection when it
// has one. Afterwards `up` holds the connection when it may be used again.
asio::awaitable<Result<HttpMessage>> forward(const HttpMessage& request, const std::string& host, std::uint16_t port,
                                             const TunnelEnv& env, Upstream& up) {
    if (up.tls) {
        // The idle watch set after the previous answer is stopped first. Then a server hang-up
        // during the idle time is detected and the dead connection dropped before anything is
        // written to it.
        up.tls->unwatch();
        if (up.tls->peer_gone()) {
            logging::log(Level::Debug, kLogTarget, "kept upstream connection was closed by the server",
                         {{"host", host}});
            up.close();
        }
    }
    // At most two rounds. When round 0 uses a kept connection that yields nothing, round 1 opens a
    // fresh one. exchange returns NothingOnReused only when reused is true, so a fresh round
    // always ends the function.
    for (int round = 0; round < 2; ++round) {
        const bool reused = up.tls != nullptr;
        if (!reused) {
            auto fresh = co_await open_upstream(host, port, env);
            if (!fresh) co_return std::unexpected(std::move(fresh.error()));
            up = std::move(*fresh);
        }
        auto r = co_await exchange(up, request, reused, env);
        if (!r) {
            up.close();
            co_return std::unexpected(std::move(r.error()));
        }
        if (r->first == Attempt::NothingOnReused) {
            up.close();
            continue;
        }
        // After a 101 the connection is neither closed nor watched, because relay_switched takes
        // it over. Otherwise it is closed unless kept, and a kept one is watched for an idle
        // hang-up until the next request.
        auto code = status_code(r->second.start_line);
        // Bytes past the answer are no answer to anything: such a connection is not kept.
        if (code != 101 && (!reusable(request, r->second) || up.reader->buffered() > 0))
            up.close();
        else if (code != 101)
            up.tls->watch_idle();
        co_return std::move(r->second);
    }
    co_return fail("upstream closed the connection without responding");
}

// "host[:port]" after an optional "userinfo@".
bool authority_matches(std::string_view a, std::string_view host, std::uint16_t port) {
    if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
    std::string_view h = a;
    std::string_view p;
    // Trace for "[::1]:8443": h is "[::1]" with its brackets kept, and p is "8443". The tunnel
    // host keeps brackets for IPv6 literals, so both sides compare in the same form. Anything
    // after ']' other than ":port" fails.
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
        // Without brackets, the last colon splits off the port: "example.com:443" gives
        // "example.com" and "443".
        h = a.substr(0, colon);
        p = a.substr(colon + 1);
    }
    // Host names compare case-insensitively, with a trailing dot ignored on either side.
    if (!iequals_ascii(without_trailing_dot(h), without_trailing_dot(host))) return false;
    // An authority with no port matches whatever port the tunnel was opened to.
    if (p.empty()) return true;
    // A port that differs or does not parse fails. For example, "example.com:8443" does not match
    // a tunnel to port 443.
    return parse_port(p) == port;
}

// Holds the environment by shared_ptr, so the CA it issues from stays alive while the job runs on
// a blocking thread. The host is a copy the job owns.
struct IssueLeafJob {
    std::shared_ptr<const TunnelEnv> env;
    std::string host;
    Result<LeafCertificate> operator()() const { return env->ca.issue_leaf(host); }
};

}  // namespace

// Builds the client context for real servers. It requires TLS 1.2 or later and a verified peer
// chain. Any root that fails to parse fails the whole build rather than being skipped.
Result<std::shared_ptr<asio::ssl::context>> upstream_tls_context(
    const std::optional<std::vector<crypto::Bytes>>& roots) {
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX* c = ctx->native_handle();
        // The host name each certificate must match is set per connection in open_upstream. This
        // context checks only the chain.
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        // Only the given roots or the built-in ones: never the machine's store
        // nor SSL_CERT_FILE, so a root added on this machine is not trusted here.
        // The built-in ones go from their PEM text into the store: each parse
        // costs about a fifth of a millisecond (the public key's decoding),
        // and a round trip through DER doubled that on the way to the
        // listeners.
        std::vector<Cert> certs;
        // A supplied but empty list leaves the store with no roots, so no server chain can verify.
        if (roots) {
            certs.reserve(roots->size());
            for (const auto& der : *roots) {
                auto x = parse_cert(der);
                if (!x) return std::unexpected(std::move(x.error()));
                certs.push_back(std::move(*x));
            }
        } else {
            auto parsed = detail::read_pem_certificates(builtin_trust_anchors_pem());
            if (!parsed) return std::unexpected(std::move(parsed.error()).context("built-in trust anchors"));
            certs = std::move(*parsed);
        }
        // X509_STORE_add_cert keeps its own reference, so the Cert handles can free theirs when
        // the function returns.
        X509_STORE* store = SSL_CTX_get_cert_store(c);
        for (const auto& x : certs)
            if (X509_STORE_add_cert(store, x.get()) != 1) return fail(ossl_error("failed to add a trusted root"));
        return ctx;
    } catch (const std::exception& e) {
        return fail(std::string("failed to build the TLS client configuration: ") + e.what());
    }
}

// Builds the server context that presents the freshly issued leaf to the browser. The key is
// decoded from PKCS#8 DER, and SSL_CTX_check_private_key confirms it matches the certificate
// before any handshake.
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
        // The PKCS#8 wrapper is freed right after conversion, whether or not a key came out of it.
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!key) return fail(ossl_error("invalid leaf key"));
        if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
            return fail(ossl_error("failed to use the leaf key"));
        return ctx;
    } catch (const std::exception& e) {
        return fail(std::string("failed to build the TLS server configuration: ") + e.what());
    }
}

// Builds a JSON 403 whose body is formatted by fmt, where doubled braces stand for literal ones.
// With finding_count 3 the body ends in "finding_count":3}}.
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

// Inspects the request body exactly as received, with no content decoding, as a prompt.
asio::awaitable<InspectionResult> inspect_request(std::shared_ptr<const inspector::Inspector> inspector,
                                                  const HttpMessage& request) {
    co_return co_await inspect_body(std::move(inspector), request, request.body, false);
}

// Sends multipart/form-data request bodies to the multipart inspector. Every other body, and every
// response body, is inspected as text: a prompt for requests, an answer for responses.
asio::awaitable<InspectionResult> inspect_body(std::shared_ptr<const inspector::Inspector> inspector,
                                               const HttpMessage& message, std::string_view body, bool response) {
    if (!response) {
        // The prefix test is case-insensitive, but the header value goes to the multipart
        // inspector unchanged.
        const std::string content_type(message.header("content-type").value_or(""));
        if (ascii_lower(content_type).starts_with("multipart/form-data"))
            co_return co_await inspection::inspect_multipart(std::move(inspector), content_type, body, kLogTarget);
    }
    // Lossy decoding means the inspector always gets text. judge refuses to redact a body that was
    // not valid UTF-8, since rewriting it from this text would alter its other bytes.
    std::string text = decode_utf8_lossy(body);
    co_return co_await inspection::inspect_text(std::move(inspector), std::move(text),
                                                response ? inspection::TextKind::Answer : inspection::TextKind::Prompt);
}

// Joins every Content-Encoding header with commas. For example, headers "gzip" and "br" become
// "gzip,br", in the order the codings were applied.
std::vector<std::string> message_codings(const HttpMessage& m) {
    std::string all;
    for (const auto& [n, v] : m.headers) {
        if (!iequals_ascii(n, "content-encoding")) continue;
        if (!all.empty()) all += ',';
        all += v;
    }
    return content_codings(all);
}

namespace {

struct Verdict {
    Action action = Action::Allow;
    std::size_t findings = 0;
    // The inspector's rewritten body, used only when action is Redact.
    std::string sanitized;
};

// Inspects a request or an answer by its decoded content. A body that can
// only be judged, not rewritten (encoded, or not UTF-8), is refused where a
// redaction would have rewritten it.
asio::awaitable<Verdict> judge(const TunnelEnv& env, const std::string& host, const HttpMessage& m, bool response) {
    const char* what = response ? "response" : "request";
    // An empty body (HEAD, 204, 304 answers among others) has nothing coded in it.
    const auto codings = m.body.empty() ? std::vector<std::string>{} : message_codings(m);
    std::string decoded;
    if (!codings.empty()) {
        // Decoding is bounded by the same body limit as reading, so a small compressed body cannot
        // expand without bound.
        auto d = decode_content(m.body, codings, env.body_limit);
        if (!d) {
            logging::log(Level::Warn, kLogTarget, fmt::format("browser AI {} body could not be decoded", what),
                         {{"host", host}, {"error", d.error().message()}});
            // A body that cannot be decoded is blocked with zero findings rather than passed on
            // uninspected.
            co_return Verdict{Action::Block, 0, {}};
        }
        decoded = std::move(*d);
    }
    // Inspection sees the decoded body when codings exist. Any redaction, though, would have to
    // replace the raw bytes, which the check below covers.
    const std::string_view body = codings.empty() ? std::string_view(m.body) : std::string_view(decoded);
    InspectionResult r = co_await inspect_body(env.inspector, m, body, response);
    Verdict v{common::enforcement_action(r.action), r.findings.size(), std::move(r.sanitized_prompt)};
    // The sanitized text could stand in only for a raw identity UTF-8 body. In any other case
    // redaction is impossible, so Redact becomes Block.
    if (v.action == Action::Redact && (!codings.empty() || !is_valid_utf8(m.body))) {
        logging::log(
            Level::Info, kLogTarget,
            fmt::format("browser AI {} cannot be rewritten (encoded or not UTF-8); redaction enforced as a block",
                        what),
            fields(host, v.findings));
        v.action = Action::Block;
    }
    co_return v;
}

// Only identity answers: an encoded one can be read, but never rewritten.
void ask_for_identity(HttpMessage& request) {
    // Every Accept-Encoding is removed before one "identity" is added, so the server sees a single
    // unambiguous header. A server that encodes anyway is still decoded by judge, but not
    // redacted.
    std::erase_if(request.headers, [](const auto& h) { return iequals_ascii(h.first, "accept-encoding"); });
    request.headers.emplace_back("Accept-Encoding", "identity");
}

// Sent only for a bad Transfer-Encoding. The read error then ends the tunnel, hence Connection:
// close.
HttpMessage bad_request_reply() {
    HttpMessage m;
    m.start_line = "HTTP/1.1 400 Bad Request";
    m.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    m.headers.emplace_back("Connection", "close");
    m.body = "Bad request framing.\n";
    return m;
}

// After "101 Switching Protocols" the tunnel is no longer HTTP: bytes go
// both ways unchanged until either side closes or the tunnel idles out.
struct Relay {
    TlsStream& a;
    TlsStream& b;
    // The idle timer. It is cancelled by end or when the last pump finishes, which wakes the
    // watchdog.
    asio::steady_timer dog;
    // Time of the last byte moved in either direction. Both pumps advance it, and the watchdog
    // measures idleness from it.
    TimePoint last = std::chrono::steady_clock::now();
    std::optional<Error> error;
    // Number of pumps still running. The watchdog exits once it reaches zero.
    int open = 2;
    bool ended = false;
    // The first end decides: the other direction's aborted read after a
    // clean close is no error.
    void end(std::optional<Error> e) {
        if (ended) return;
        ended = true;
        error = std::move(e);
        // Closing both streams aborts the pending read of the other pump, so both pumps return
        // soon after the first end.
        a.close();
        b.close();
        dog.cancel();
    }
};

// ahead holds bytes the reader had already buffered past the 101 exchange. They are written before
// any new read so none are lost.
asio::awaitable<void> relay_pump(Relay& r, TlsStream& from, TlsStream& to, std::string ahead) {
    if (!ahead.empty()) {
        if (auto w = co_await to.write_all(ahead); !w) {
            r.end(std::move(w.error()));
            // The count is decremented on this early return too, so the watchdog still sees every
            // pump finish.
            --r.open;
            co_return;
        }
    }
    // Each pump has its own buffer, since both directions run at once.
    std::vector<char> buf(kRelayBufferBytes);
    for (;;) {
        auto n = co_await from.read_some(std::span<char>(buf.data(), buf.size()));
        // A zero-byte read is a clean close and records no error. A failed read records its error
        // unless another end came first.
        if (!n || *n == 0) {
            r.end(n ? std::nullopt : std::optional<Error>(std::move(n.error())));
            break;
        }
        // last is updated after both the read and the write, so a slow write is not mistaken for
        // idle time.
        r.last = std::chrono::steady_clock::now();
        if (auto w = co_await to.write_all(std::string_view(buf.data(), *n)); !w) {
            r.end(std::move(w.error()));
            break;
        }
        r.last = std::chrono::steady_clock::now();
    }
    // The last pump to finish cancels the timer so the watchdog does not wait out a full idle
    // period.
    if (--r.open == 0) r.dog.cancel();
}

asio::awaitable<void> relay_watchdog(Relay& r, Duration idle) {
    // A zero or negative idle time disables the watchdog. The relay then ends only when a side
    // closes.
    if (idle.count() <= 0) co_return;
    while (r.open > 0) {
        // The timer is re-armed from the latest activity each round. as_tuple turns a cancel into
        // a normal wake-up rather than an exception.
        r.dog.expires_at(r.last + idle);
        co_await r.dog.async_wait(asio::as_tuple(asio::use_awaitable));
        if (r.open == 0) co_return;
        // A wake-up that comes before the idle time has passed just loops to re-arm. Trace with a
        // 60 s idle: armed at 0 with activity at 30, it wakes at 60, finds now < 90, and re-arms
        // for 90.
        if (std::chrono::steady_clock::now() >= r.last + idle) {
            r.end(Error("switched connection idle"));
            co_return;
        }
    }
}

// Both readers hand over what they had buffered past the 101 head, so the relay starts from
// exactly where HTTP parsing stopped.
asio::awaitable<Status> relay_switched(TlsStream& browser, BufferedReader& browser_reader, Upstream& up,
                                       Duration idle) {
    using namespace asio::experimental::awaitable_operators;
    // One read and one write may run at once on each stream; the idle
    // watchdog takes over from the per-operation limits.
    browser.set_limit({});
    // Clearing the per-operation limits means a quiet direction is not cut off while the other is
    // busy. The watchdog covers idleness for both.
    up.tls->set_limit({});
    Relay r{browser,
            *up.tls,
            asio::steady_timer(co_await asio::this_coro::executor),
            std::chrono::steady_clock::now(),
            std::nullopt,
            2,
            false};
    // The && operator waits for all three coroutines. Each returns once the relay ends, so this
    // finishes only after both pumps and the watchdog are done.
    co_await (relay_pump(r, browser, *up.tls, browser_reader.take_buffered()) &&
              relay_pump(r, *up.tls, browser, up.reader->take_buffered()) && relay_watchdog(r, idle));
    // The error recorded by the first end wins. A clean close from either side gives success.
    if (r.error) co_return std::unexpected(std::move(*r.error));
    co_return Status{};
}

}  // namespace

// Serves one CONNECT tunnel to host:port. client, together with buffered (bytes read along with
// the CONNECT), becomes the browser side of TLS. Returns success when the browser closes cleanly
// between requests, and an error otherwise.
asio::awaitable<Status> intercept_tunnel(tcp::socket client, std::string buffered, std::string host, std::uint16_t port,
                                         std::shared_ptr<const TunnelEnv> env) {
    // Key generation and signing take a moment; off the I/O threads. The
    // leaf names the host without a trailing dot, as clients check it.
    IssueLeafJob issue{env, std::string(without_trailing_dot(host))};
    // Issuing the leaf runs on a blocking thread, as the comment above says. A failure ends the
    // tunnel before any TLS is spoken to the browser.
    auto leaf = co_await runtime::run_blocking(std::move(issue));
    if (!leaf) co_return std::unexpected(std::move(leaf.error()));
    auto ctx = browser_tls_context(*leaf);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));

    // buffered is replayed ahead of the socket, so handshake bytes that arrived with the CONNECT
    // are not lost.
    TlsStream browser(PrefixedSocket(std::move(client), std::move(buffered)), **ctx,
                      TimeLimit{env->timeouts.handshake, std::nullopt});
    if (auto hs = co_await browser.handshake(asio::ssl::stream_base::server); !hs)
        co_return std::unexpected(std::move(hs.error()).context("TLS handshake with the browser failed"));
    // After the handshake, the browser side waits for requests under the idle limit rather than
    // the handshake limit.
    browser.set_limit(TimeLimit{env->timeouts.browser_idle, std::nullopt});

    BufferedReader reader(browser);
    ReadOptions read_options;
    read_options.limit = env->body_limit;
    read_options.interim_writer = &browser;
    // One Upstream lives for the whole tunnel, and forward reuses it across requests when the
    // server allows.
    Upstream up;
    for (;;) {
        auto next = co_await read_message(reader, read_options);
        if (!next) {
            // Only a bad Transfer-Encoding earns a 400 to the browser. Every read error ends the
            // tunnel.
            if (next.error().message() == kBadTransferEncoding) {
                const HttpMessage reply = bad_request_reply();
                // Best effort: the read error below is what ends the tunnel either way.
                (void)co_await write_message(browser, reply);
            }
            co_return std::unexpected(std::move(next.error()));
        }
        // An empty result is the browser closing between requests, which ends the tunnel without
        // error.
        if (!*next) co_return Status{};
        HttpMessage request = std::move(**next);

        if (!request_targets_host(request, host, port)) {
            logging::log(Level::Warn, kLogTarget, "browser request for another host refused",
                         {{"host", host},
                          {"requested",
                           file_inspector::escape_control_chars(request.header("host").value_or(request.start_line))}});
            const HttpMessage reply = misdirected_reply();
            if (auto w = co_await write_message(browser, reply); !w) co_return w;
            // The refused request is not forwarded, and the loop goes on to the browser's next
            // request.
            continue;
        }

        Verdict verdict = co_await judge(*env, host, request, false);
        if (verdict.action == Action::Block) {
            logging::log(Level::Warn, kLogTarget, "browser AI request blocked by Nimbrel policy",
                         fields(host, verdict.findings));
            const HttpMessage reply = blocked_reply(true, verdict.findings);
            if (auto w = co_await write_message(browser, reply); !w) co_return w;
            continue;
        }
        if (verdict.action == Action::Redact) {
            logging::log(Level::Info, kLogTarget, "browser AI request redacted by Nimbrel policy",
                         fields(host, verdict.findings));
            request.body = std::move(verdict.sanitized);
        }
        // Drops the verdict's contents before the wait on the server. The answer later gets a
        // fresh Verdict of its own.
        verdict = Verdict();
        // Asks for identity answers, so a response can be rewritten if redaction is called for.
        ask_for_identity(request);

        auto response = co_await forward(request, host, port, *env, up);
        if (!response) co_return std::unexpected(std::move(response.error()));
        // The upgrade check must read the request before it is cleared on the next line.
        const bool asked_to_upgrade = request.header("upgrade").has_value();
        // Frees the request body while the answer is judged and written.
        request = HttpMessage();

        // A 101 goes back to the browser unjudged, then the tunnel becomes a byte relay and this
        // call returns when the relay ends. up still holds the server connection, because forward
        // neither closes nor watches it after a 101.
        if (status_code(response->start_line) == 101) {
            // Past a 101 nothing is inspected: only a switch the browser asked for is followed.
            if (!asked_to_upgrade) co_return fail("upstream switched protocols without being asked to");
            logging::log(Level::Info, kLogTarget, "browser connection switched protocols; relayed unchanged",
                         {{"host", host}});
            if (auto w = co_await write_message(browser, *response); !w) co_return w;
            co_return co_await relay_switched(browser, reader, up, env->timeouts.browser_idle);
        }

        // The answer is judged after the request was allowed or redacted. A blocked answer is
        // replaced whole by a 403, while a redacted one keeps its status and headers with the new
        // body.
        Verdict answer = co_await judge(*env, host, *response, true);
        if (answer.action == Action::Block) {
            logging::log(Level::Warn, kLogTarget, "browser AI response blocked by Nimbrel policy",
                         fields(host, answer.findings));
            *response = blocked_reply(false, answer.findings);
        } else if (answer.action == Action::Redact) {
            logging::log(Level::Info, kLogTarget, "browser AI response redacted by Nimbrel policy",
                         fields(host, answer.findings));
            response->body = std::move(answer.sanitized);
        }
        // A write failure ends the tunnel. Otherwise the loop reads the browser's next request.
        if (auto w = co_await write_message(browser, *response); !w) co_return w;
    }
}

}  // namespace nimbrel::connect_proxy
