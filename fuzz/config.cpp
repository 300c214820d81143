// The agent configuration: any input reads or fails with a message, and a
// configuration that reads writes back to JSON that reads equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/config/agent_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto c = nimbrel::config::parse_agent_config(bytes);
    if (!c) {
        (void)c.error().message();
        return 0;
    }
    auto again = nimbrel::config::parse_agent_config(nimbrel::config::agent_config_to_json(*c));
    if (!again || !(*again == *c)) std::abort();
    return 0;
}
