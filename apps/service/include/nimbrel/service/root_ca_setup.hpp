#pragma once
// The CONNECT proxy's root CA at start-up: a persistent key when a key
// secret is configured, an ephemeral one otherwise; then the CA certificate
// file that the deployment installs as a trusted root.
#include <string>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/connect_proxy/root_ca.hpp"

namespace nimbrel::service {

// NIMBREL_CA_KEY_PATH, else ca_signing_key.enc in the data directory.
std::string ca_key_path(const EnvSnapshot& env);
// NIMBREL_CA_ROOT_CERT_PATH, else nimbrel-root-ca.pem in the data directory.
std::string default_ca_root_cert_path(const EnvSnapshot& env);

// With NIMBREL_CA_KEY_ENCRYPTION_SECRET: load or create the sealed key file
// (an error ends start-up). Without it, or when it is set but empty (an
// empty secret would seal the key under a key anyone can derive): an
// ephemeral CA, with a WARN.
Result<connect_proxy::RootCa> init_connect_ca(const EnvSnapshot& env);

// Writes the CA certificate PEM to `path` as a whole (a temporary file in the
// same directory renamed into place, mode 0644; the directory is not
// created) and logs where it is. Errors carry the system's text.
Status write_ca_root_cert(const connect_proxy::RootCa& ca, const std::string& path);

}  // namespace nimbrel::service
