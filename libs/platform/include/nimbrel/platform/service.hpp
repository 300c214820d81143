#pragma once
// The service control manager behind a narrow interface. The Windows
// implementation wraps OpenSCManagerW/CreateServiceW/... and the service
// dispatcher. Here systemd takes its place: install and uninstall write and
// remove a unit file, and the dispatcher always declines, so the program
// runs in its console mode, which stops on SIGTERM as on Ctrl-C.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

// Control codes and results of the service control handler (their Windows values).
inline constexpr std::uint32_t kServiceControlStop = 0x1;
inline constexpr std::uint32_t kServiceControlInterrogate = 0x4;
inline constexpr std::uint32_t kServiceControlShutdown = 0x5;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

enum class ServiceState { Running, Stopped };

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = kNoError;
    bool operator==(const ServiceStatus&) const = default;
};

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string description;
    // Command line of the service: the executable alone.
    std::string executable;
    // Own process, automatic start, local system account.
};

// (control code, event type) -> Windows error code.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

// What the service main function talks to while it runs.
class ServiceSession {
public:
    virtual ~ServiceSession() = default;
    virtual Status register_control_handler(ServiceControlHandler handler) = 0;
    virtual Status report_status(const ServiceStatus& status) = 0;
};

using ServiceMain = std::function<void(ServiceSession& session, std::vector<std::string> args)>;

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // What was done, as one line for the user.
    virtual Result<std::string> install(const ServiceDefinition& service) = 0;
    // Sends a stop request (its result ignored, not waited for), then deletes.
    virtual Result<std::string> uninstall(std::string_view name) = 0;
    // Runs `main` under the service manager and returns after the service
    // has stopped; fails at once when the manager did not start this process.
    virtual Status run_dispatcher(std::string_view name, ServiceMain main) = 0;
};

// --- systemd ------------------------------------------------------------------

struct SystemdOptions {
    std::filesystem::path unit_dir = "/etc/systemd/system";
    // Whether the running systemd (PID 1) reads `unit_dir`: then the unit is
    // enabled on install and disabled on uninstall with `systemctl`.
    bool manage = false;
    std::string systemctl = "systemctl";
};

// "<name>.service"
std::string systemd_unit_name(std::string_view service_name);

// The unit: Type=notify, ExecStart with the absolute executable (quoted and
// escaped for systemd), Restart=no (the program restarts what it supervises
// itself), KillMode=mixed. A relative path or one holding control
// characters is refused.
Result<std::string> systemd_unit_text(const ServiceDefinition& service);

std::unique_ptr<ServiceManager> systemd_service_manager(SystemdOptions options);

// The manager of this platform: systemd, with the unit directory taken from
// NIMBREL_SYSTEMD_UNIT_DIR when set (then the running systemd is left alone).
std::unique_ptr<ServiceManager> system_service_manager();

}  // namespace nimbrel::platform
