/*
 * Opens the outbound TCP connection for a proxied request. dial_upstream tries three routes in
 * order: a fixed address from host_overrides, then an upstream proxy whose host:port it reads from
 * a file, and otherwise a direct connection. The file read and DNS lookups go through
 * runtime::run_blocking. When a proxy is used, dial_upstream sends CONNECT, reads the reply head
 * under one deadline and returns the socket together with any bytes read past that head. The
 * helpers here check host names and proxy addresses and escape peer text before it goes into
 * messages.
 */
#include "nimbrel/connect_proxy/upstream.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/base/files.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/connect_proxy/intercept.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::connect_proxy {

using boost::system::error_code;

namespace {

// The proxy file may be at most 4096 bytes, each reply line at most 8192, and at most 100 header
// lines may follow the status line.
constexpr std::size_t kProxyFileMax = 4096;
constexpr std::size_t kProxyLineMax = 8192;
constexpr std::size_t kProxyHeaderLinesMax = 100;

// Text from files and peers goes into error and log lines; keep it on one line.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Bytes below 0x20 and DEL become \xNN, so a newline becomes \x0a; bytes of 0x80 and above
    // pass through unchanged.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

bool is_dns_name(std::string_view h) {
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    if (h.empty() || h.size() > 253) return false;
    std::size_t label = 0;
    for (char c : h) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    // "a.." still fails: after one dot is removed, its last label is empty.
    return label > 0;
}

namespace {

struct ResolveJob {
    std::string host;
    std::uint16_t port;
    Result<std::vector<tcp::endpoint>> operator()() const {
        // Each job resolves synchronously on its own io_context; numeric_service makes the port
        // string be read as a number, never looked up as a service name.
        asio::io_context ctx;
        tcp::resolver resolver(ctx);
        error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        if (ec) return fail(io_error_text(ec));
        std::vector<tcp::endpoint> out;
        for (const auto& r : results) out.push_back(r.endpoint());
        return out;
    }
};

struct ReadProxyFileJob {
    std::string path;
    std::optional<std::string> operator()() const { return read_upstream_proxy(path); }
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_on_pool(std::string host, std::uint16_t port) {
    ResolveJob job{std::move(host), port};
    co_return co_await runtime::run_blocking(std::move(job));
}

std::string_view strip_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Keeps the bytes up to the end of the last code point that is_unicode_whitespace rejects, so a
// multibyte whitespace code point is dropped whole.
std::string_view rtrim_unicode(std::string_view s) {
    std::size_t pos = 0, keep = 0;
    while (pos < s.size()) {
        char32_t cp = decode_utf8(s, pos);
        if (!is_unicode_whitespace(cp)) keep = pos;
    }
    return s.substr(0, keep);
}

asio::awaitable<Result<tcp::socket>> connect_any(const std::vector<tcp::endpoint>& endpoints, Duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    // The caller gets this error when endpoints is empty, and otherwise the error from the last
    // failed attempt.
    Error last("could not resolve to any address");
    for (const auto& ep : endpoints) {
        // Endpoints are tried one after another, each with a fresh TimeLimit built from timeout,
        // and the first success wins.
        TcpStream s(tcp::socket(ex), TimeLimit{timeout, std::nullopt});
        auto st = co_await s.connect(ep);
        if (st) {
            tcp::socket sock = s.release();
            // The relay re-cuts the peer's writes; Nagle would hold back each tail.
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            co_return sock;
        }
        last = std::move(st.error());
    }
    co_return std::unexpected(std::move(last));
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_host(const std::string& host, std::uint16_t port,
                                                                 const DialOptions& o) {
    // IP literals, bracketed IPv6 included, skip the resolver; o.resolver, when set, takes the
    // place of the system resolver.
    if (auto ip = ip_literal(host)) co_return std::vector<tcp::endpoint>{tcp::endpoint(*ip, port)};
    Resolver resolve = o.resolver ? o.resolver : system_resolver();
    co_return co_await resolve(host, port);
}

asio::awaitable<Result<tcp::socket>> connect_host(const std::string& host, std::uint16_t port, const DialOptions& o) {
    auto eps = co_await resolve_host(host, port, o);
    if (!eps) co_return std::unexpected(std::move(eps.error()));
    co_return co_await connect_any(*eps, o.connect_timeout);
}

asio::ip::address unmapped(const asio::ip::address& a) {
    // Turns ::ffff:a.b.c.d into a.b.c.d, so a mapped loopback address counts as loopback and
    // compares equal to its IPv4 form.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Loopback and unspecified addresses reach a listener on any local address.
bool leads_to(const tcp::endpoint& ep, const tcp::endpoint& own) {
    if (ep.port() != own.port()) return false;
    const auto a = unmapped(ep.address());
    const auto own_a = unmapped(own.address());
    return a.is_loopback() || a.is_unspecified() || a == own_a || own_a.is_unspecified();
}

}  // namespace

Resolver system_resolver() { return resolve_on_pool; }

std::string_view without_trailing_dot(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    return host;
}

std::optional<asio::ip::address> ip_literal(std::string_view host) {
    // Only bracketed text is read as IPv6 here; unbracketed text goes to make_address, which
    // accepts IPv4 and also bare IPv6 such as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        error_code ec;
        auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return asio::ip::address(a);
    }
    error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return a;
}

Result<ProxyAddress> parse_proxy_address(std::string_view text) {
    // A bracketed host must be IPv6 and is stored without its brackets; any other host is split at
    // the last colon and must pass is_dns_name. So "[::1]:3128" gives host "::1" and port 3128,
    // while "::1:3128" fails because it has no brackets.
    const char* const expected = "invalid proxy address: expected host:port";
    ProxyAddress out;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // A ':' must come right after ']', so "[::1]" and "[::1]x" are rejected here.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail(expected);
        error_code ec;
        asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return fail("invalid proxy address: not an IPv6 address in brackets");
        out.host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail(expected);
        std::string_view host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos)
            return fail("invalid proxy address: an IPv6 address needs brackets");
        if (!is_dns_name(host)) return fail("invalid proxy address: not a host name or IPv4 address");
        out.host = std::string(host);
        port_text = text.substr(colon + 1);
    }
    auto port = parse_port(port_text, {.allow_zero = false});
    if (!port) return fail("invalid proxy address: the port must be a number from 1 to 65535");
    out.port = *port;
    return out;
}

std::optional<std::string> read_upstream_proxy(const std::string& path) {
    auto read = read_file_bounded(path, kProxyFileMax, true);
    // Any failure here (an unreadable file, text that is not UTF-8, or text that is blank after
    // trimming) gives nullopt, which dial_upstream takes as no proxy.
    if (!read) return std::nullopt;
    const std::string& text = *read;
    if (!is_valid_utf8(text)) return std::nullopt;
    auto trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Error upstream_proxy_error(std::string_view proxy, std::string_view cause) {
    return Error(fmt::format("failed to reach the upstream proxy {}: {}", printable(proxy), cause));
}

asio::awaitable<Result<UpstreamConnection>> dial_upstream(std::string host, std::uint16_t port,
                                                          const std::optional<HostOverrides>& host_overrides,
                                                          std::string upstream_proxy_file, const DialOptions& o) {
    if (host_overrides) {
        // An override replaces the host with the given IP and port; neither the requested port nor
        // any upstream proxy is used.
        if (auto it = host_overrides->find(host); it != host_overrides->end()) {
            error_code ec;
            auto ip = asio::ip::make_address(it->second.ip, ec);
            if (ec) co_return fail("invalid socket address syntax");
            std::vector<tcp::endpoint> eps;
            eps.emplace_back(ip, it->second.port);
            auto s = co_await connect_any(eps, o.connect_timeout);
            if (!s) co_return std::unexpected(std::move(s.error()));
            co_return UpstreamConnection{std::move(*s), {}};
        }
    }

    ReadProxyFileJob read_file{std::move(upstream_proxy_file)};
    // The proxy file is read again on every dial.
    auto proxy = co_await runtime::run_blocking(std::move(read_file));
    if (!proxy) {
        auto s = co_await connect_host(host, port, o);
        if (!s) co_return std::unexpected(std::move(s.error()));
        co_return UpstreamConnection{std::move(*s), {}};
    }

    auto addr = parse_proxy_address(*proxy);
    if (!addr) co_return std::unexpected(upstream_proxy_error(*proxy, addr.error().message()));
    // parse_proxy_address removed the brackets from an IPv6 host; they are added back so
    // resolve_host reads it as a literal through ip_literal.
    std::string proxy_host = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
    auto proxy_eps = co_await resolve_host(proxy_host, addr->port, o);
    if (!proxy_eps) co_return std::unexpected(upstream_proxy_error(*proxy, proxy_eps.error().message()));
    // If any address of the proxy leads to this process's own listener, the CONNECT would come
    // back to itself, so the proxy is skipped with a warning.
    if (o.own_listener && std::any_of(proxy_eps->begin(), proxy_eps->end(),
                                      [&](const tcp::endpoint& ep) { return leads_to(ep, *o.own_listener); })) {
        logging::warn(kLogTarget, "upstream proxy {} is this proxy's own listener; ignored, connecting directly",
                      printable(*proxy));
        auto s = co_await connect_host(host, port, o);
        if (!s) co_return std::unexpected(std::move(s.error()));
        co_return UpstreamConnection{std::move(*s), {}};
    }
    auto sock = co_await connect_any(*proxy_eps, o.connect_timeout);
    if (!sock) co_return std::unexpected(upstream_proxy_error(*proxy, sock.error().message()));

    std::optional<TimePoint> deadline;
    // A zero or negative timeout sets no deadline. Otherwise one fixed time point is computed, and
    // the CONNECT write and every reply line share it.
    if (o.proxy_reply_timeout.count() > 0) deadline = std::chrono::steady_clock::now() + o.proxy_reply_timeout;
    TcpStream stream(std::move(*sock), TimeLimit{{}, deadline});
    const std::string target = fmt::format("{}:{}", host, port);
    // For host "example.com" and port 443, the request line is "CONNECT example.com:443 HTTP/1.1"
    // and the Host header is "example.com:443".
    const std::string connect_request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target);
    if (auto w = co_await stream.write_all(connect_request); !w) co_return std::unexpected(std::move(w.error()));

    BufferedReader reader(stream);
    auto status_line = co_await reader.read_line(kProxyLineMax);
    if (!status_line) co_return std::unexpected(std::move(status_line.error()));
    if (status_line->empty()) co_return fail("upstream proxy closed the connection before responding to CONNECT");
    const std::string status(rtrim_unicode(*status_line));
    // Header lines are only counted and skipped. The loop stops at a blank line or at the end of
    // the stream, and fails once 100 lines have passed without a blank one.
    for (std::size_t lines = 0;; ++lines) {
        if (lines >= kProxyHeaderLinesMax)
            co_return fail(fmt::format("upstream proxy {} sent more than {} header lines", printable(*proxy),
                                       kProxyHeaderLinesMax));
        auto line = co_await reader.read_line(kProxyLineMax);
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (line->empty() || strip_crlf(*line).empty()) break;
    }
    // Success means only that "200" appears somewhere in the trimmed status line.
    if (status.find("200") == std::string::npos)
        co_return fail(fmt::format("upstream proxy {} refused CONNECT {}: {}", printable(*proxy), printable(target),
                                   printable(status)));
    // Bytes the reader already pulled in after the reply head belong to the tunnel, so they travel
    // with the socket instead of being lost.
    std::string pending = reader.take_buffered();
    co_return UpstreamConnection{stream.release(), std::move(pending)};
}

}  // namespace nimbrel::connect_proxy
