/*
 * Chooses the CONNECT proxy's root CA at start-up and publishes its certificate. A non-empty key
 * secret selects a sealed key file at ca_key_path that persists across restarts; anything else
 * gives a CA generated in memory, whose certificate changes on every restart. The certificate PEM
 * is then written to the path from default_ca_root_cert_path, to be installed as a trusted root.
 */
#include "nimbrel/service/root_ca_setup.hpp"
#include "nimbrel/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "nimbrel/base/paths.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::service {

namespace {
constexpr const char* kTarget = "nimbrel_service";
constexpr const char* kEphemeralWarning =
    "NIMBREL_CA_KEY_ENCRYPTION_SECRET not set — using an ephemeral CONNECT-proxy root CA regenerated on every "
    "restart. Fine for local dev; set this for any real deployment, or devices won't keep trusting the root cert "
    "across restarts.";

}  // namespace

std::string ca_key_path(const EnvSnapshot& env) {
    if (auto p = env.get("NIMBREL_CA_KEY_PATH")) return *p;
    return data_path("ca_signing_key.enc");
}

std::string default_ca_root_cert_path(const EnvSnapshot& env) {
    if (auto p = env.get("NIMBREL_CA_ROOT_CERT_PATH")) return *p;
    return data_path("nimbrel-root-ca.pem");
}

Result<connect_proxy::RootCa> init_connect_ca(const EnvSnapshot& env) {
    auto secret = env.get("NIMBREL_CA_KEY_ENCRYPTION_SECRET");
    if (secret && !secret->empty()) {
        const std::string path = ca_key_path(env);
        auto ca = connect_proxy::RootCa::load_or_create(path, *secret);
        // A load or create error is returned unchanged, and no success line is logged.
        if (!ca) return ca;
        logging::info(kTarget, "loaded CONNECT-proxy root CA key from {} (persists across restarts)", path);
        return ca;
    }
    // A set but empty secret logs its own warning before the ephemeral one, so two WARN lines
    // appear.
    if (secret) {
        logging::warn(kTarget,
                      "NIMBREL_CA_KEY_ENCRYPTION_SECRET is set but empty — an empty secret would seal the CA key "
                      "under a key anyone can derive, so it is not used");
    }
    logging::warn(kTarget, "{}", kEphemeralWarning);
    return connect_proxy::RootCa::ephemeral();
}

Status write_ca_root_cert(const connect_proxy::RootCa& ca, const std::string& path) {
    // Readers (the tray, deployment tools) never see a half-written file.
    if (auto written = replace_file_contents(path, ca.cert_pem(), 0644); !written) return written;
    // Logged only once the write has succeeded, so the path it names holds the current
    // certificate.
    logging::info(kTarget,
                  "CONNECT-proxy root CA certificate available at {} — install this into the device's trust store "
                  "(GPO/MDM) to enable browser interception",
                  path);
    return {};
}

}  // namespace nimbrel::service
