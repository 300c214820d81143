#pragma once
// The agent service's start-up: logger, start line, data directory, identity,
// then the assembly of the shared objects and the joint run of the listeners.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"

namespace nimbrel::service {

inline constexpr const char* kTarget = "nimbrel_service";
inline constexpr const char* kAgentVersion = "0.1.0";

struct AgentIdentity {
    std::string host_name;
    std::string os;
    std::string version;
};

AgentIdentity agent_identity(const EnvSnapshot& env);

// Creates the data directory with its parents; a failure is logged as WARN.
void create_data_dir();

// Runs the whole start-up and then the listeners; ends only when start-up
// fails or the joint run ends.
boost::asio::awaitable<Status> agent_main(EnvSnapshot env);

// main(): builds the runtime, runs agent_main, reports and returns the exit status.
int run_service_main();

}  // namespace nimbrel::service
