#pragma once
// Driver entry points and the registry behind install_database_drivers.
#include <optional>
#include <string_view>

#include "nimbrel/storage/database.hpp"

namespace nimbrel::storage::detail {

Result<std::unique_ptr<Connection>> open_sqlite(std::string_view url);
Result<std::unique_ptr<Connection>> open_postgres(std::string_view url);

struct RegisteredDriver {
    Engine engine;
    Driver open;
};
// The driver for the URL's scheme, when one is installed.
std::optional<RegisteredDriver> find_driver(std::string_view url);

}  // namespace nimbrel::storage::detail
