/*
 * Test helpers that give each test an emptied scratch directory, read and write whole files in
 * binary, and route logging into an in-memory capture sink.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::updater_test {

// A fresh directory under the module's scratch dir.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/nimbrel-updater-tests") / name;
    // Clearing first means a repeated name wipes files left by an earlier run or call.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    // The temporary stream truncates any existing file and closes at the end of this statement.
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // An unopenable file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::shared_ptr<logging::CaptureSink> capture_logs() {
    auto sink = std::make_shared<logging::CaptureSink>();
    // Debug level lets the returned sink record debug messages too.
    logging::set_for_tests(
        logging::LoggerOptions{logging::Filter::at(logging::Level::Debug), false, system_clock(), sink});
    return sink;
}

}  // namespace nimbrel::updater_test
