/*
 * Accepts every option, logs its number at debug level and reports success.
 */
#include "nimbrel/platform/inet_options.hpp"

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::platform {

Status LogInternetOptions::set_option(std::uint32_t option) {
    logging::debug("nimbrel_platform", "internet option {} set", option);
    return {};
}

}  // namespace nimbrel::platform
