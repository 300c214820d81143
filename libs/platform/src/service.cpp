#include "nimbrel/platform/service.hpp"

namespace nimbrel::platform {

namespace {

class UnavailableServiceManager final : public ServiceManager {
public:
    Status install(const ServiceDefinition& service) override {
        return fail("installing the Windows service '" + service.name +
                    "' is not available on this platform; run the program without arguments to supervise in the "
                    "foreground");
    }
    Status uninstall(std::string_view name) override {
        return fail("removing the Windows service '" + std::string(name) + "' is not available on this platform");
    }
    Status run_dispatcher(std::string_view, ServiceMain) override {
        return fail("the process was not started by a service control manager");
    }
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<UnavailableServiceManager>(); }

}  // namespace nimbrel::platform
