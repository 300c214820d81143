#include "nimbrel/connect_proxy/http_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "nimbrel/base/text.hpp"

namespace nimbrel::connect_proxy {

namespace {

std::string_view rtrim_unicode(std::string_view s) {
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < s.size()) {
        char32_t cp = decode_utf8(s, pos);
        if (!is_unicode_whitespace(cp)) keep = pos;
    }
    return s.substr(0, keep);
}

std::string_view strip_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

std::string over_limit(std::size_t limit) { return fmt::format("message body exceeds the {}-byte limit", limit); }

// Trailer and header lines share one budget per message.
struct HeadBudget {
    const ReadOptions& o;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    Status take(std::size_t n) {
        bytes += n;
        if (bytes > o.max_header_bytes)
            return fail(fmt::format("header block exceeds the {}-byte limit", o.max_header_bytes));
        if (++lines > o.max_header_lines) return fail(fmt::format("more than {} header lines", o.max_header_lines));
        return {};
    }
};

// A bare CR, LF or NUL (or any control byte but HTAB) would let a peer start
// a header or a message of its own on the far side.
std::string without_controls(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) c = ' ';
    }
    return out;
}

bool wants_continue(const HttpMessage& m) {
    for (const auto& [n, v] : m.headers)
        if (iequals_ascii(n, "expect") && iequals_ascii(trim_unicode(v), "100-continue")) return true;
    return false;
}

// The client waits for "100 Continue" before its body; the body is read here
// whole, so the expectation is answered now and not passed on.
asio::awaitable<Status> send_continue(const ReadOptions& o, HttpMessage& m) {
    if (o.read_to_eof || !o.interim_writer || !wants_continue(m)) co_return Status{};
    std::erase_if(m.headers, [](const auto& h) { return iequals_ascii(h.first, "expect"); });
    co_return co_await o.interim_writer->write_all("HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace

std::optional<std::string_view> HttpMessage::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

bool is_transfer_encoding(std::string_view name) { return iequals_ascii(name, "transfer-encoding"); }

std::optional<int> status_code(std::string_view line) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3) return std::nullopt;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        code = code * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    return code;
}

static asio::awaitable<Status> read_chunked_into(BufferedReader& reader, const ReadOptions& o, HeadBudget& budget,
                                                 std::string& body) {
    for (;;) {
        auto line = co_await reader.read_line(o.max_line_bytes);
        if (!line) co_return std::unexpected(std::move(line.error()));
        std::string_view l = strip_crlf(*line);
        std::string_view size_text = l.substr(0, l.find(';'));
        auto size = parse_u64(trim_unicode(size_text), 16);
        if (!size) co_return fail(fmt::format("invalid chunk size line: {}", l));
        if (*size == 0) {
            for (;;) {
                auto t = co_await reader.read_line(o.max_line_bytes);
                if (!t) co_return std::unexpected(std::move(t.error()));
                if (t->empty() || strip_crlf(*t).empty()) co_return Status{};
                if (auto s = budget.take(t->size()); !s) co_return s;
            }
        }
        if (*size > o.limit - body.size())
            co_return fail(fmt::format("chunked body exceeds the {}-byte limit", o.limit));
        if (auto s = co_await reader.read_exact(static_cast<std::size_t>(*size), body); !s) co_return s;
        std::string crlf;
        if (auto s = co_await reader.read_exact(2, crlf); !s) co_return s;
    }
}

asio::awaitable<Result<std::string>> read_chunked_body(BufferedReader& reader, ReadOptions options) {
    HeadBudget budget{options};
    std::string body;
    if (auto s = co_await read_chunked_into(reader, options, budget, body); !s) co_return std::unexpected(s.error());
    co_return body;
}

asio::awaitable<Result<std::optional<HttpMessage>>> read_message(BufferedReader& reader, ReadOptions o) {
    auto first = co_await reader.read_line(o.max_line_bytes);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (first->empty()) co_return std::optional<HttpMessage>{};
    HttpMessage m;
    // Controls become spaces before anything is trimmed or interpreted, so
    // what the reader takes a line for is what the writer sends on.
    m.start_line = std::string(rtrim_unicode(without_controls(*first)));
    if (m.start_line.empty()) co_return fail("empty request/status line");

    HeadBudget budget{o};
    for (;;) {
        auto line = co_await reader.read_line(o.max_line_bytes);
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (line->empty()) break;
        std::string_view l = strip_crlf(*line);
        if (l.empty()) break;
        if (auto s = budget.take(line->size()); !s) co_return std::unexpected(s.error());
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string text = without_controls(l);
        m.headers.emplace_back(std::string(trim_unicode(std::string_view(text).substr(0, colon))),
                               std::string(trim_unicode(std::string_view(text).substr(colon + 1))));
    }

    if (o.read_to_eof) {
        auto code = status_code(m.start_line);
        if (o.head_request || (code && ((*code >= 100 && *code < 200) || *code == 204 || *code == 304))) {
            m.bodiless = true;
            co_return m;
        }
    }

    // Every Transfer-Encoding header counts, in order, as one list.
    std::vector<std::string> codings;
    bool has_te = false;
    for (const auto& [n, v] : m.headers) {
        if (!is_transfer_encoding(n)) continue;
        has_te = true;
        std::string_view rest = v;
        while (true) {
            auto comma = rest.find(',');
            std::string c = ascii_lower(trim_unicode(rest.substr(0, comma)));
            if (!c.empty()) codings.push_back(std::move(c));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const bool chunked = !codings.empty() && codings.back() == "chunked";
    if (has_te && !o.read_to_eof) {
        // A request body is only delimited by a final, single chunked; any
        // other reading lets the body be taken for a second request.
        if (!chunked || std::count(codings.begin(), codings.end(), "chunked") != 1)
            co_return fail(std::string(kBadTransferEncoding));
    }
    if (has_te && !chunked) {
        // An answer whose last coding is not chunked runs to the end of the stream.
        m.to_eof = true;
        if (auto s = co_await reader.read_to_end(o.limit, m.body, over_limit(o.limit)); !s)
            co_return std::unexpected(s.error());
        co_return m;
    }
    if (chunked) {
        if (auto s = co_await send_continue(o, m); !s) co_return std::unexpected(s.error());
        if (auto s = co_await read_chunked_into(reader, o, budget, m.body); !s) co_return std::unexpected(s.error());
        co_return m;
    }
    if (auto cl = m.header("content-length")) {
        if (auto n = parse_u64(*cl, 10)) {
            if (*n > o.limit) co_return fail(over_limit(o.limit));
            if (*n > 0) {
                if (auto s = co_await send_continue(o, m); !s) co_return std::unexpected(s.error());
                if (auto s = co_await reader.read_exact(static_cast<std::size_t>(*n), m.body); !s)
                    co_return std::unexpected(s.error());
            }
            co_return m;
        }
    }
    if (o.read_to_eof) {
        m.to_eof = true;
        if (auto s = co_await reader.read_to_end(o.limit, m.body, over_limit(o.limit)); !s)
            co_return std::unexpected(s.error());
    }
    co_return m;
}

std::string serialize_message(const HttpMessage& m) {
    std::size_t size = m.start_line.size() + 2 + 32 + m.body.size() + 2;
    for (const auto& [n, v] : m.headers) size += n.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out += m.start_line;
    out += "\r\n";
    bool drop_framing = true;
    if (m.bodiless) {
        // HEAD and 304 answers describe a body that is not sent: their own
        // length headers stay. 1xx and 204 answers carry none.
        auto code = status_code(m.start_line);
        drop_framing = code && ((*code >= 100 && *code < 200) || *code == 204);
    }
    for (const auto& [n, v] : m.headers) {
        if (drop_framing && (iequals_ascii(n, "content-length") || is_transfer_encoding(n))) continue;
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (m.bodiless)
        out += "\r\n";
    else
        out += fmt::format("Content-Length: {}\r\n\r\n", m.body.size());
    out += m.body;
    return out;
}

asio::awaitable<Status> write_message(ByteStream& writer, const HttpMessage& message) {
    const std::string bytes = serialize_message(message);
    co_return co_await writer.write_all(bytes);
}

}  // namespace nimbrel::connect_proxy
