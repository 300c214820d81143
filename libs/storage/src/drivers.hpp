#pragma once
// Driver entry points and the registry behind install_database_drivers.
#include <optional>
#include <string_view>

#include "nimbrel/storage/database.hpp"

struct sqlite3_pcache_methods2;

namespace nimbrel::storage::detail {

Result<std::unique_ptr<Connection>> open_sqlite(std::string_view url);
Result<std::unique_ptr<Connection>> open_postgres(std::string_view url);

// How long a SQLite connection waits for a lock before it reports
// "database is locked", and how long a checkpoint waits for readers.
inline constexpr int kSqliteBusyTimeoutMs = 10'000;
inline constexpr int kSqliteCheckpointWaitMs = 100;

// Copies the SQLite write-ahead log into the database and truncates it to
// zero bytes, unless readers still need it.
Status checkpoint_sqlite_wal(Connection& conn);

// Turns off the automatic checkpoint after each commit of this SQLite
// connection; the caller checkpoints from elsewhere, guided by
// sqlite_wal_frames (the frames in the log after the last commit).
bool sqlite_take_over_checkpoints(Connection& conn);
int sqlite_wal_frames(Connection& conn);
// How long statements of this SQLite connection wait for a lock (ms).
void sqlite_set_busy_wait(Connection& conn, int ms);

// The name of the file layer SQLite connections open their files with (it
// writes each commit to the write-ahead log in one call); null when it could
// not be set up, and SQLite's own is used.
const char* sqlite_vfs_name();

// Puts the page-cache layer in front of SQLite's own (before the library
// starts; see sqlite_pcache.cpp).
void install_sqlite_page_cache();
// The layer's methods, or SQLite's own behind it; null when the layer is not
// in use.
const sqlite3_pcache_methods2* sqlite_page_cache(bool layered);

struct RegisteredDriver {
    Engine engine;
    Driver open;
};
// The driver for the URL's scheme, when one is installed.
std::optional<RegisteredDriver> find_driver(std::string_view url);

}  // namespace nimbrel::storage::detail
