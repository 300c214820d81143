// The JSON reader: any input parses or fails with a located error, and what
// parses writes back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = nimbrel::json::parse_value(text);
    if (!v) {
        (void)v.error().text();
        return 0;
    }
    const std::string written = nimbrel::json::to_string(*v);
    auto again = nimbrel::json::parse_value(written);
    if (!again || !(*again == *v)) std::abort();
    return 0;
}
