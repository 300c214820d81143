/*
 * Holds helpers for HTTP messages: case-insensitive header lookup, a check on header values, path
 * extraction from a request target, plain-text and JSON response builders, and a URL form for logs
 * in which user information and query values are masked.
 */
#include "nimbrel/http/message.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "nimbrel/base/text.hpp"

namespace nimbrel::http {

// Compares names ignoring ASCII case and returns the first match only.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals_ascii(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Collects every value of a repeated header, in the order the headers are stored.
std::vector<std::string_view> header_values(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (iequals_ascii(h.name, name)) out.emplace_back(h.value);
    return out;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string Request::path() const {
    std::string_view t = target;
    // Absolute-form targets carry scheme and authority in front of the path.
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
        auto slash = t.find_first_of("/?#", scheme + 3);
        t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
    auto q = t.find_first_of("?#");
    if (q != std::string_view::npos) t = t.substr(0, q);
    return t.empty() ? std::string("/") : std::string(t);
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

std::string loggable_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return "<unparsable url>";
    boost::urls::url u(*parsed);
    if (u.has_userinfo()) u.set_encoded_userinfo("***");
    if (u.has_query()) {
        std::string q;
        for (auto p : u.encoded_params()) {
            if (!q.empty()) q += '&';
            q.append(p.key.data(), p.key.size());
            if (p.has_value) q += "=***";
        }
        u.set_encoded_query(q);
    }
    if (u.has_fragment()) u.remove_fragment();
    return std::string(u.buffer());
}

}  // namespace nimbrel::http
