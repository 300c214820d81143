// The policy document: any input reads or fails with its place and path, and
// a policy that reads writes back to a document that reads as the same policy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/policy/policy_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto p = nimbrel::policy::PolicyConfig::deserialize(text);
    if (!p) {
        (void)p.error().text();
        return 0;
    }
    const std::string written = p->to_json();
    auto again = nimbrel::policy::PolicyConfig::deserialize(written);
    if (!again || !(*again == *p)) std::abort();
    return 0;
}
