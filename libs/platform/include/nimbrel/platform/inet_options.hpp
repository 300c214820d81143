#pragma once
// The stand-in of WinINet's InternetSetOptionW, as far as the tray uses it:
// telling running programs that the proxy settings changed.
#include <cstdint>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;

class InternetOptions {
public:
    virtual ~InternetOptions() = default;
    // The option without a handle or buffer.
    virtual Status set_option(std::uint32_t option) = 0;
};

// Programs here read the proxy settings when they start; there is nobody to
// notify, so the call is logged at debug level and succeeds.
class LogInternetOptions : public InternetOptions {
public:
    Status set_option(std::uint32_t option) override;
};

}  // namespace nimbrel::platform
