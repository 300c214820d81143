#pragma once
// Random (version 4) UUIDs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::crypto {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 36 characters, lower-case hex, hyphenated 8-4-4-4-12.
    std::string to_string() const;
    int version() const { return bytes[6] >> 4; }
    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;
};

// Fails only when the random source cannot deliver.
Result<Uuid> uuid_v4();

// Accepts the hyphenated form, the 32-digit simple form, the braced form
// "{...}" and the "urn:uuid:" prefix, hex digits of either case.
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace nimbrel::crypto
