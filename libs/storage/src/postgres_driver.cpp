// PostgreSQL connections through libpq; the URL is handed to libpq as it is.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <poll.h>

#include <charconv>
#include <map>

#include "drivers.hpp"

namespace nimbrel::storage::detail {

namespace {

// A server that never answers must not hang the caller; a connect_timeout
// given in the URL takes precedence.
constexpr const char* kDefaultConnectTimeoutSecs = "10";

// Type OIDs of PostgreSQL built-in types. They drive how value() decodes columns and which types
// run() declares for parameters.
constexpr Oid kOidBool = 16, kOidBytea = 17, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23, kOidText = 25,
              kOidFloat4 = 700, kOidFloat8 = 701;

// libpq messages end in a newline, which is stripped here. A null message gives an empty string.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Prefers the server's primary message, adding its SQLSTATE when one is present. Falls back to the
// connection's message when there is no result or no primary field.
Error result_error(PGconn* conn, const PGresult* res) {
    if (res) {
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (primary)
            return Error(fmt::format("error returned from database: {}{}", primary,
                                     state ? fmt::format(" (SQLSTATE {})", state) : std::string()));
    }
    return Error(fmt::format("error communicating with database: {}", trimmed(PQerrorMessage(conn))));
}

// PQclear runs whenever a ResultPtr leaves scope, including on each early return.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Owns the PGconn and finishes it on destruction. prepared_ lives and dies with this connection,
// as do the server-side statements it names.
class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
    ~PostgresConnection() override { PQfinish(conn_); }

    Result<std::uint64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
        auto res = run(sql, params);
        if (!res) return fail(std::move(res.error()));
        // PQcmdTuples gives the affected-row count as text. It is empty for commands that report
        // none, which leaves count at 0.
        const char* n = PQcmdTuples(res->get());
        std::uint64_t count = 0;
        if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), count);
        return count;
    }

    // The whole result is already in memory before any row is visited. All rows share one vector
    // of column names. A decode error, or a failing status from fn, stops the walk and is
    // returned.
    Status each_row(std::string_view sql, std::span<const SqlParam> params,
                    const std::function<Status(Row&)>& fn) override {
        auto res = run(sql, params);
        if (!res) return fail(std::move(res.error()));
        PGresult* r = res->get();
        const int ncols = PQnfields(r);
        const int nrows = PQntuples(r);
        auto names = std::make_shared<std::vector<std::string>>();
        std::vector<Oid> types;
        for (int c = 0; c < ncols; ++c) {
            names->emplace_back(PQfname(r, c));
            types.push_back(PQftype(r, c));
        }
        for (int i = 0; i < nrows; ++i) {
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c) {
                auto v = value(r, i, c, types[static_cast<std::size_t>(c)]);
                if (!v) return fail(std::move(v.error()));
                values.push_back(std::move(*v));
            }
            Row row(names, std::move(values));
            if (auto st = fn(row); !st) return st;
        }
        return {};
    }

    bool healthy() override {
        // Picks up a termination the server sent while the connection sat
        // idle (an error message, then end of stream): read whatever is
        // waiting without blocking until the socket is drained.
        for (int i = 0; i < 8; ++i) {
            if (PQstatus(conn_) != CONNECTION_OK) return false;
            pollfd pfd{PQsocket(conn_), POLLIN, 0};
            if (pfd.fd < 0) return false;
            if (::poll(&pfd, 1, 0) <= 0) break;
            if (PQconsumeInput(conn_) == 0) return false;
            while (!PQisBusy(conn_)) {
                PGresult* stray = PQgetResult(conn_);
                if (!stray) break;
                PQclear(stray);
            }
        }
        // A connection left inside a transaction or in a failed one counts as unhealthy, so
        // release closes it instead of reusing it.
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    }

    Engine engine() const override { return Engine::Postgres; }

private:
    // Results arrive in text format, so each value is parsed from its text by OID. A boolean is 1
    // only when its text starts with 't'. Types not listed here stay as strings.
    static Result<SqlValue> value(PGresult* r, int row, int col, Oid type) {
        if (PQgetisnull(r, row, col)) return SqlValue{};
        const char* p = PQgetvalue(r, row, col);
        const auto len = static_cast<std::size_t>(PQgetlength(r, row, col));
        switch (type) {
            case kOidInt2:
            case kOidInt4:
            case kOidInt8: {
                std::int64_t v = 0;
                auto [end, ec] = std::from_chars(p, p + len, v);
                // The whole text must parse: "42" gives 42, while "42x" fails.
                if (ec != std::errc() || end != p + len)
                    return fail(fmt::format("error decoding integer column value \"{}\"", std::string_view(p, len)));
                return SqlValue{v};
            }
            case kOidBool:
                return SqlValue{std::int64_t{len > 0 && p[0] == 't'}};
            case kOidFloat4:
            case kOidFloat8:
                return SqlValue{std::stod(std::string(p, len))};
            case kOidBytea:
                return SqlValue{SqlBlob{std::string(p, len)}};
            default:
                return SqlValue{std::string(p, len)};
        }
    }

    // Statements are prepared once per connection, keyed by their text and
    // the kinds of their parameters.
    Result<ResultPtr> run(std::string_view sql, std::span<const SqlParam> params) {
        // The key is the SQL text, then a NUL, then one letter per parameter. For example, a text
        // and an integer parameter give "...\0ti", so the same SQL with different parameter kinds
        // is prepared twice.
        std::string key(sql);
        key += '\0';
        std::vector<Oid> types;
        for (auto& p : params) {
            const bool text = std::holds_alternative<std::string_view>(p);
            types.push_back(text ? kOidText : kOidInt8);
            key += text ? 't' : 'i';
        }
        auto it = prepared_.find(key);
        if (it == prepared_.end()) {
            // Entries are never removed, so the cache size yields a name unique within this
            // connection. A failed prepare adds no entry.
            std::string name = fmt::format("nimbrel_s{}", prepared_.size());
            std::string text(sql);
            ResultPtr res(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()));
            if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return fail(result_error(conn_, res.get()));
            it = prepared_.emplace(std::move(key), std::move(name)).first;
        }
        std::vector<std::string> ints;
        // Reserving up front keeps push_back from reallocating, which would leave the c_str
        // pointers already stored in values dangling.
        ints.reserve(params.size());
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (auto& p : params) {
            if (auto* s = std::get_if<std::string_view>(&p)) {
                // libpq reads a null value pointer as SQL NULL, so an empty string_view with null
                // data gets "" instead.
                values.push_back(s->data() ? s->data() : "");
                lengths.push_back(static_cast<int>(s->size()));
            } else {
                ints.push_back(std::to_string(std::get<std::int64_t>(p)));
                values.push_back(ints.back().c_str());
                lengths.push_back(static_cast<int>(ints.back().size()));
            }
        }
        // Text parameters are sent with their length; formats stay text, so
        // a NUL inside a value is refused by the server instead of cutting it.
        std::vector<int> formats(params.size(), 0);
        // The final 0 asks for text-format results, which value() expects.
        ResultPtr res(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), values.data(),
                                     lengths.data(), formats.data(), 0));
        // A null result means libpq failed before getting a reply, so the error comes from the
        // connection's message.
        if (!res) return fail(result_error(conn_, nullptr));
        auto st = PQresultStatus(res.get());
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(result_error(conn_, res.get()));
        return res;
    }

    PGconn* conn_;
    std::map<std::string, std::string, std::less<>> prepared_;
};

void ignore_notice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Connection>> open_postgres(std::string_view url) {
    std::string dsn(url);
    // With expand_dbname set to 1, libpq reads the dbname value as a connection URI, and settings
    // inside it override the earlier keywords. That is how a connect_timeout in the URL wins over
    // the default.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kDefaultConnectTimeoutSecs, dsn.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    // PQconnectdbParams returns null only when it cannot allocate.
    if (!conn) return fail("error communicating with database: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        Error e(fmt::format("error communicating with database: {}", trimmed(PQerrorMessage(conn))));
        // The message is copied before PQfinish, which a failed PGconn still needs.
        PQfinish(conn);
        return fail(std::move(e));
    }
    // Server notices ("relation already exists, skipping") are not errors and
    // must not reach standard error.
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    return std::unique_ptr<Connection>(std::make_unique<PostgresConnection>(conn));
}

}  // namespace nimbrel::storage::detail
