// The first steps of start-up, seen from outside the process.
#include <gtest/gtest.h>

#include "service_process.hpp"

using namespace service_test;

TEST(ServiceProcess, FilterUnsetWritesNothingOnANormalStart) {
    int gw = free_port();
    auto env = ports_env(gw, free_port(), free_port(), free_port());
    env.erase("NIMBREL_LOG");
    Service svc("quiet", env);
    ASSERT_TRUE(svc.wait_port(gw)) << svc.err();
    svc.stop();
    EXPECT_EQ(svc.out(), "");
    EXPECT_TRUE(fs::is_directory(svc.dir() / "pd" / "Nimbrel"));
}

TEST(ServiceProcess, UncreatableDataDirIsAWarningAndStartGoesOn) {
    auto env = ports_env(free_port(), free_port(), free_port(), free_port());
    Service svc("blocked", env, [](const fs::path& pd) {
        fs::create_directories(pd);
        std::ofstream(pd / "Nimbrel") << "a file where the directory should be";
    });
    // Start-up goes on past the warning; it ends only when the root
    // certificate file cannot be written into the missing directory.
    EXPECT_EQ(svc.wait_exit(), 1) << svc.out();
    auto l = svc.lines();
    ASSERT_GE(l.size(), 3u) << svc.out();
    auto dir = (svc.dir() / "pd" / "Nimbrel").string();
    EXPECT_EQ(l[0], "  INFO nimbrel_service: Starting Nimbrel Agent Service...");
    EXPECT_EQ(l[1].rfind("  WARN nimbrel_service: could not create default data directory " + dir + ": ", 0), 0u)
        << l[1];
    EXPECT_NE(l[1].find("(os error "), std::string::npos) << l[1];
    EXPECT_NE(l[1].find("— falls back to whatever each NIMBREL_*_PATH env var (or CWD) resolves to"),
              std::string::npos);
    EXPECT_EQ(l[2], "  INFO nimbrel_service: Host: unknown, OS: windows, Agent Version: 0.1.0");
    EXPECT_EQ(svc.err().rfind("Error: ", 0), 0u) << svc.err();
}

TEST(ServiceProcess, HostNameComesFromComputerNameAndFilterByTarget) {
    int gw = free_port();
    auto env = ports_env(gw, free_port(), free_port(), free_port());
    env["NIMBREL_LOG"] = "nimbrel_service=info";
    env["COMPUTERNAME"] = "WS-042";
    Service svc("host", env);
    ASSERT_TRUE(svc.wait_port(gw)) << svc.err();
    svc.stop();
    EXPECT_NE(svc.out().find("Host: WS-042, OS: windows, Agent Version: 0.1.0"), std::string::npos) << svc.out();
    EXPECT_EQ(svc.out().find("nimbrel_proxy"), std::string::npos) << svc.out();
}
