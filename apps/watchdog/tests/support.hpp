/*
 * Helpers shared by the watchdog tests: an empty scratch directory for each name, whole-file reads
 * and writes, an executable shell-script service, log capture and counting of substrings.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::watchdog_test {

inline std::filesystem::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    // The base directory comes from NIMBREL_TEST_SCRATCH, or a fixed /tmp path when that variable
    // is unset.
    std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/nimbrel-watchdog-tests") / name;
    // Removing what an earlier run left keeps every test starting from an empty directory.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty string, which the polling loops treat as not
    // written yet.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A fake agent service: a shell script.
inline std::filesystem::path fake_service(const std::filesystem::path& dir, const std::string& body) {
    auto p = dir / "fake-service";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Setting owner read, write and execute replaces the default mode, so the shell script can be
    // run as a program.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

inline std::shared_ptr<logging::CaptureSink> capture_logs() {
    auto sink = std::make_shared<logging::CaptureSink>();
    // Debug level captures every message the tests count, and the sink is installed as the
    // process-wide logger.
    logging::set_for_tests(
        logging::LoggerOptions{logging::Filter::at(logging::Level::Debug), false, system_clock(), sink});
    return sink;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace nimbrel::watchdog_test
