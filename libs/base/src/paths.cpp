/*
 * Derives the data directory as "<ProgramData>/Nimbrel", or "/var/lib/Nimbrel" when the variable
 * is unset, and joins file names onto it with one slash.
 */
#include "nimbrel/base/paths.hpp"

#include "nimbrel/base/env.hpp"

namespace nimbrel {

std::filesystem::path data_dir() {
    std::string base = env_var("ProgramData").value_or("/var/lib");
    // An empty but set variable gives the relative "Nimbrel".
    if (base.empty()) return "Nimbrel";
    if (base.back() != '/') base += '/';
    return base + "Nimbrel";
}

std::string data_path(std::string_view file_name) {
    std::string dir = data_dir().string();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + std::string(file_name);
}

}  // namespace nimbrel
