#include <gtest/gtest.h>

#include "../src/postgres_url.hpp"
#include "nimbrel/storage/audit_store.hpp"

namespace nimbrel::storage {
namespace {

TEST(Location, ClassificationIsExactAndCaseSensitive) {
    struct Case {
        std::string_view location;
        bool postgres;
    } cases[] = {
        {"postgres://u@h/db", true}, {"postgresql://h/db", true}, {"postgres://", true},  // 11 bytes
        {"postgresql://", true},                                                          // 13 bytes
        {"Postgres://h/db", false},                                                       // upper case P
        {"postgres:/h/db", false},                                                        // one slash
        {"postgresql:/h", false},    {"postgres:", false},        {"audit.db", false},   {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_postgres_location(c.location), c.postgres) << c.location;
}

TEST(Location, SqliteUrlFromPath) {
    struct Case {
        std::string_view path, url;
    } cases[] = {
        {R"(C:\ProgramData\X\audit.db)", "sqlite:///C:/ProgramData/X/audit.db?mode=rwc"},
        {R"(data\audit.db)", "sqlite://data/audit.db?mode=rwc"},
        {"a", "sqlite://a?mode=rwc"},
        {"", "sqlite://?mode=rwc"},
        {"/var/lib/Nimbrel/audit.db", "sqlite:///var/lib/Nimbrel/audit.db?mode=rwc"},
    };
    for (auto& c : cases) EXPECT_EQ(sqlite_url_from_path(c.path), c.url) << c.path;
}

TEST(Location, RedactDatabaseUrl) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"postgres://user:secret@db.example:5432/audit?sslmode=require",
         "postgres://user:***@db.example:5432/audit?sslmode=require"},
        {"postgresql://u:p@h/d", "postgresql://u:***@h/d"},
        {"postgres://db.example/audit", "postgres://db.example/audit"},            // no user information
        {"postgres://user@db.example/audit", "postgres://user@db.example/audit"},  // no password
        {"postgres://user:pa:ss@h/d", "postgres://user:***@h/d"},                  // ':' inside the password
        {"postgres://user:@h/d", "postgres://user:***@h/d"},
        {"/var/lib/Nimbrel/audit.db", "/var/lib/Nimbrel/audit.db"},
        {"user:secret@host", "user:secret@host"},  // a SQLite path, however odd
        // Safe forms: the user information ends at the last '@' ...
        {"postgres://user:p@ss@h/d", "postgres://user:***@h/d"},
        {"postgres://user:a/b@c@h/d", "postgres://user:***@h/d"},
        // ... and query passwords are masked too.
        {"postgres://h/d?password=secret", "postgres://h/d?password=***"},
        {"postgres://u@h/d?sslmode=disable&password=s3&application_name=x",
         "postgres://u@h/d?sslmode=disable&password=***&application_name=x"},
        {"postgres://u:pw@h/d?%70assword=s3", "postgres://u:***@h/d?%70assword=***"},
        {"postgres://h/d?sslpassword=k", "postgres://h/d?sslpassword=***"},
        {"postgres://h/d?passwords=x", "postgres://h/d?passwords=x"},
    };
    for (auto& c : cases) EXPECT_EQ(redact_database_url(c.in), c.out) << c.in;
}

TEST(Location, NormalisedUrlAndScrubbedErrorsKeepThePasswordOut) {
    EXPECT_EQ(detail::normalize_postgres_url("postgres://user:p@s/s?@h:1/d"), "postgres://user:p%40s%2Fs%3F@h:1/d");
    EXPECT_EQ(detail::normalize_postgres_url("postgres://h/d"), "postgres://h/d");

    Error e = Error("invalid percent-encoded token: \"pa%zz\"").context("connecting");
    Error s = detail::scrub_password(std::move(e), "postgres://u:pa%zz@h/d");
    EXPECT_EQ(s.full_text(), "connecting: invalid percent-encoded token: \"***\"");

    EXPECT_EQ(open_error_context(Error("refused"), "postgres://u:pw@h/d").full_text(),
              "opening database at postgres://u:***@h/d: refused");
}

}  // namespace
}  // namespace nimbrel::storage
