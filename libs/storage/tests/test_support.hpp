#pragma once
// Shared fixtures: a scratch directory per test and a private PostgreSQL
// database per test on the server named by NIMBREL_TEST_PG_URL.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "nimbrel/storage/database.hpp"

namespace nimbrel::storage::testing {

inline std::filesystem::path scratch_root() {
    const char* s = std::getenv("NIMBREL_TEST_SCRATCH");
    if (!s || !*s) s = std::getenv("ProgramData");
    std::filesystem::path root = (s && *s) ? std::filesystem::path(s) : std::filesystem::temp_directory_path();
    return root / "storage";
}

inline std::string random_suffix() {
    auto bytes = crypto::random_bytes(6);
    return crypto::hex_encode(*bytes);
}

// A fresh directory, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        path_ = scratch_root() / ("t-" + random_suffix());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::optional<std::string> pg_server_url() {
    const char* u = std::getenv("NIMBREL_TEST_PG_URL");
    if (!u || !*u) return std::nullopt;
    return std::string(u);
}

// The server URL with its database replaced by `db`.
inline std::string with_database(const std::string& url, const std::string& db) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    auto query = url.find('?');
    std::string base = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    return base + "/" + db + tail;
}

// Creates a database of its own on the test server and drops it afterwards.
class PgDatabase {
public:
    explicit PgDatabase(const std::string& server) : server_(server) {
        install_database_drivers();
        name_ = "nimbrel_t_" + random_suffix();
        auto admin = Pool::connect(server_, PoolOptions{.max_connections = 1});
        if (!admin) {
            error_ = admin.error().full_text();
            return;
        }
        auto r = (*admin)->execute(fmt::format("CREATE DATABASE {}", name_));
        if (!r) error_ = r.error().full_text();
        url_ = with_database(server_, name_);
    }
    ~PgDatabase() {
        if (!error_.empty()) return;
        auto admin = Pool::connect(server_, PoolOptions{.max_connections = 1});
        if (admin) (void)(*admin)->execute(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    }
    const std::string& url() const { return url_; }
    const std::string& error() const { return error_; }

private:
    std::string server_, name_, url_, error_;
};

}  // namespace nimbrel::storage::testing

// Skips the test (with the reason) when no PostgreSQL test server is set.
#define NIMBREL_REQUIRE_PG(var)                                                                     \
    auto var##_server = ::nimbrel::storage::testing::pg_server_url();                               \
    if (!var##_server) GTEST_SKIP() << "NIMBREL_TEST_PG_URL is not set: no PostgreSQL test server"; \
    ::nimbrel::storage::testing::PgDatabase var(*var##_server);                                     \
    ASSERT_EQ((var).error(), "")
