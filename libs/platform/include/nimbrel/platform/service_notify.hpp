#pragma once
// Status notifications to systemd ("READY=1", "STOPPING=1"): one datagram to
// the socket NOTIFY_SOCKET names, as sd_notify sends it. Without the
// variable there is nobody to tell and nothing is sent.
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

// `notify_socket`: the variable's value, a path or "@name" for an abstract
// socket; nothing or an empty value sends nothing and succeeds.
Status notify_service_manager(const std::optional<std::string>& notify_socket, std::string_view state);

}  // namespace nimbrel::platform
