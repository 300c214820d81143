#pragma once
// The roots that real servers are verified against by the intercepted path:
// a snapshot of Debian's ca-certificates bundle taken at build time and
// embedded, never the machine's certificate store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::connect_proxy {

// The embedded bundle as PEM text.
std::string_view builtin_trust_anchors_pem();

// Every CERTIFICATE block of `pem` as DER; fails on a block that does not
// parse and when there is none.
Result<std::vector<crypto::Bytes>> parse_pem_certificates(std::string_view pem);

// The environment variable through which process-level tests name a PEM
// file of their own roots; read only in builds with test seams.
inline constexpr const char* kTestUpstreamRootsVar = "NIMBREL_TEST_UPSTREAM_ROOTS";

// The test roots named by `path_value` (the variable's value), or nothing
// when the build has no test seams or the value is absent. A named file that
// cannot be read or parsed is an error.
Result<std::optional<std::vector<crypto::Bytes>>> test_upstream_roots(const std::optional<std::string>& path_value);

}  // namespace nimbrel::connect_proxy
