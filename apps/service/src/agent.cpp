#include "nimbrel/service/agent.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/listener.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/service/assembly.hpp"

namespace nimbrel::service {

AgentIdentity agent_identity(const EnvSnapshot& env) {
    // The operating system is reported as the product's platform name; the
    // console and audit consumers group agents by it.
    return AgentIdentity{env.get("COMPUTERNAME").value_or("unknown"), "windows", kAgentVersion};
}

void create_data_dir() {
    auto dir = data_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        logging::warn(kTarget,
                      "could not create default data directory {}: {} — falls back to whatever each NIMBREL_*_PATH "
                      "env var (or CWD) resolves to",
                      dir.string(), runtime::os_error_text(ec.value()));
    }
}

boost::asio::awaitable<Status> agent_main(EnvSnapshot env) {
    if (auto s = logging::install(logging::options_from_env(env.get("NIMBREL_LOG"), env.get("NO_COLOR"))); !s)
        co_return s;
    logging::info(kTarget, "Starting Nimbrel Agent Service...");
    co_await runtime::run_blocking([] { create_data_dir(); });
    auto id = agent_identity(env);
    logging::info(kTarget, "Host: {}, OS: {}, Agent Version: {}", id.host_name, id.os, id.version);
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    AssemblyOptions options;
    Status result = co_await assemble_and_run(std::move(env), std::move(options));
    co_return result;
}

int run_service_main() {
    // A peer that closes early must give EPIPE on write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto rt = runtime::Runtime::create();
    if (!rt) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    Status result;
    try {
        result = (*rt)->block_on(agent_main(EnvSnapshot::capture()));
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    (*rt)->shutdown();
    if (result) return 0;
    auto report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

}  // namespace nimbrel::service
