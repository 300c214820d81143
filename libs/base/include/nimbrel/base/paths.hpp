#pragma once
// The machine-wide data directory shared by the agent, the watchdog and the tray.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

// $ProgramData joined with "Nimbrel"; on this platform an unset ProgramData
// stands for /var/lib. An empty ProgramData gives the relative "Nimbrel".
std::filesystem::path data_dir();
// data_dir() joined with `file_name`, as text. Creates nothing.
std::string data_path(std::string_view file_name);

}  // namespace nimbrel
