/*
 * Masks PostgreSQL URL passwords for logs, escapes the user information before the URL is used,
 * and removes passwords from errors. split_postgres_url is the shared first step: it cuts off the
 * scheme and takes everything before the last "@" as the user information. The redact, normalize
 * and scrub functions build on that split. password_values finds the password and sslpassword
 * values in the query. Both mask_query and scrub_password use those offsets.
 */
#include "postgres_url.hpp"

#include <algorithm>
#include <vector>

#include "nimbrel/base/text.hpp"

namespace nimbrel::storage::detail {

namespace {

// The key is percent-decoded before the comparison, so an escaped spelling of either name is
// matched too. Otherwise the match is exact and case-sensitive.
bool is_password_key(std::string_view key) {
    const std::string k = percent_decode(key);
    return k == "password" || k == "sslpassword";
}

// Holds a half-open range [begin, end) of offsets into the `tail` that password_values was given.
struct QueryValue {
    std::size_t begin, end;  // offsets of the value inside the text
};

// The values of password-like parameters in the query of `tail` (the part
// of the URL after the user information).
std::vector<QueryValue> password_values(std::string_view tail) {
    std::vector<QueryValue> out;
    auto q = tail.find('?');
    if (q == std::string_view::npos) return out;
    // The query runs from the first '?' up to the next '#', or to the end when there is no
    // fragment.
    std::size_t end_of_query = tail.find('#', q);
    if (end_of_query == std::string_view::npos) end_of_query = tail.size();
    std::size_t pos = q + 1;
    // The `<=` makes the loop visit the last item, which ends at end_of_query. For example,
    // "?a=1&password=x" yields "a=1" and then "password=x".
    while (pos <= end_of_query) {
        std::size_t amp = tail.find('&', pos);
        if (amp == std::string_view::npos || amp > end_of_query) amp = end_of_query;
        std::string_view item = tail.substr(pos, amp - pos);
        auto eq = item.find('=');
        // Items without '=' are skipped. The value starts after the first '=', so "password=a=b"
        // masks "a=b".
        if (eq != std::string_view::npos && is_password_key(item.substr(0, eq))) out.push_back({pos + eq + 1, amp});
        pos = amp + 1;
    }
    return out;
}

std::string mask_query(std::string_view tail) {
    std::string out;
    std::size_t last = 0;
    // The ranges come in ascending order, so the text between them is copied in sequence.
    for (auto v : password_values(tail)) {
        out.append(tail.substr(last, v.begin - last));
        out.append("***");
        last = v.end;
    }
    out.append(tail.substr(last));
    return out;
}

void replace_all(std::string& text, const std::string& needle) {
    // find("") always matches, so an empty needle would loop forever. An empty password, as in
    // "u:@host", therefore leaves the text untouched.
    if (needle.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), "***");
        // This steps past the inserted "***" so the search never restarts inside it.
        pos += 3;
    }
}

}  // namespace

PostgresUrlParts split_postgres_url(std::string_view url) {
    PostgresUrlParts parts;
    auto sep = url.find("://");
    // Without "://", the prefix stays empty and the whole URL lands in `after`, so only the query
    // can be masked.
    if (sep == std::string_view::npos) {
        parts.after = url;
        return parts;
    }
    parts.prefix = url.substr(0, sep + 3);
    std::string_view rest = url.substr(sep + 3);
    auto at = rest.rfind('@');
    if (at == std::string_view::npos) {
        parts.after = rest;
        return parts;
    }
    parts.has_userinfo = true;
    parts.userinfo = rest.substr(0, at);
    // `after` keeps the '@', which lets redact and normalize append it directly after the user
    // part.
    parts.after = rest.substr(at);
    return parts;
}

std::string redact_postgres_url(std::string_view url) {
    const auto parts = split_postgres_url(url);
    std::string out(parts.prefix);
    if (parts.has_userinfo) {
        // The first ':' divides the user from the password. For example, "u:p:q@h" becomes
        // "u:***@h".
        auto colon = parts.userinfo.find(':');
        if (colon == std::string_view::npos) {
            out.append(parts.userinfo);
        } else {
            out.append(parts.userinfo.substr(0, colon));
            out.append(":***");
        }
    }
    out.append(mask_query(parts.after));
    return out;
}

std::string normalize_postgres_url(std::string_view url) {
    const auto parts = split_postgres_url(url);
    // A URL without user information is returned exactly as given.
    if (!parts.has_userinfo) return std::string(url);
    std::string out(parts.prefix);
    // Only the user information is escaped. For example, "u:p@ss@host" becomes "u:p%40ss@host".
    for (char c : parts.userinfo) {
        switch (c) {
            case '@':
                out.append("%40");
                break;
            case '/':
                out.append("%2F");
                break;
            case '?':
                out.append("%3F");
                break;
            case '#':
                out.append("%23");
                break;
            default:
                out.push_back(c);
        }
    }
    out.append(parts.after);
    return out;
}

Error scrub_password(Error e, std::string_view url) {
    const auto parts = split_postgres_url(url);
    std::vector<std::string> secrets;
    if (parts.has_userinfo) {
        auto colon = parts.userinfo.find(':');
        if (colon != std::string_view::npos) {
            std::string_view pw = parts.userinfo.substr(colon + 1);
            // The password is kept both as written and decoded, because error text may quote
            // either form.
            secrets.emplace_back(pw);
            secrets.push_back(percent_decode(pw));
        }
    }
    for (auto v : password_values(parts.after)) {
        std::string_view pw = parts.after.substr(v.begin, v.end - v.begin);
        secrets.emplace_back(pw);
        secrets.push_back(percent_decode(pw));
    }
    // When the URL carries no password, the error is returned unchanged.
    if (secrets.empty()) return e;
    // Longest first, so a decoded form that contains the raw one is caught whole.
    std::sort(secrets.begin(), secrets.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    std::string message = e.message();
    std::vector<std::string> causes = e.causes();
    for (auto& s : secrets) {
        replace_all(message, s);
        for (auto& c : causes) replace_all(c, s);
    }
    return Error(std::move(message), std::move(causes));
}

}  // namespace nimbrel::storage::detail
