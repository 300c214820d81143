// Runs the real nimbrel-service executable and checks what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the service with exactly the given environment (plus PATH).
ProcessResult run_service(const std::string& env_assignments) {
    fs::path scratch = fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") /
                       "process";
    fs::create_directories(scratch);
    auto out = scratch / "out.txt", err = scratch / "err.txt";
    std::string cmd = "env -i PATH=/usr/bin:/bin " + env_assignments + " timeout 30 " NIMBREL_SERVICE_EXE " >" +
                      out.string() + " 2>" + err.string() + " </dev/null";
    int rc = std::system(cmd.c_str());
    ProcessResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < s.size()) {
        auto nl = s.find('\n', start);
        v.push_back(s.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return v;
}

fs::path scratch_dir(const std::string& name) {
    fs::path p = fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

}  // namespace

TEST(ServiceProcess, FilterUnsetWritesNothingOnANormalStart) {
    auto pd = scratch_dir("quiet");
    auto r = run_service("ProgramData=" + pd.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_directory(pd / "Nimbrel"));
}

TEST(ServiceProcess, UncreatableDataDirIsAWarningAndStartGoesOn) {
    auto pd = scratch_dir("blocked");
    std::ofstream(pd / "Nimbrel") << "a file where the directory should be";
    auto r = run_service("ProgramData=" + pd.string() + " NIMBREL_LOG=info NO_COLOR=1");
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = lines(r.out);
    ASSERT_GE(l.size(), 3u) << r.out;
    EXPECT_NE(l[0].find(" INFO nimbrel_service: Starting Nimbrel Agent Service..."), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(" WARN nimbrel_service: could not create default data directory " + (pd / "Nimbrel").string() +
                        ": "),
              std::string::npos)
        << l[1];
    EXPECT_NE(l[1].find("(os error "), std::string::npos) << l[1];
    EXPECT_NE(l[1].find("— falls back to whatever each NIMBREL_*_PATH env var (or CWD) resolves to"), std::string::npos);
    EXPECT_NE(l[2].find(" INFO nimbrel_service: Host: unknown, OS: windows, Agent Version: 0.1.0"), std::string::npos)
        << l[2];
}

TEST(ServiceProcess, HostNameComesFromComputerName) {
    auto pd = scratch_dir("host");
    auto r = run_service("ProgramData=" + pd.string() + " NIMBREL_LOG=nimbrel_service=info NO_COLOR=1 COMPUTERNAME=WS-042");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Host: WS-042, OS: windows, Agent Version: 0.1.0"), std::string::npos) << r.out;
}
