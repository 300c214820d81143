#pragma once
// A fresh directory for one test under the scratch root CTest gives
// (NIMBREL_TEST_SCRATCH), else under the system's temporary directory.
#include <cstdlib>
#include <filesystem>
#include <string>

inline std::filesystem::path scratch(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    std::filesystem::path dir =
        std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}
