#pragma once
// Pieces of the MCP endpoint (handle_mcp_request in gateway.hpp): the
// JSON-RPC refusal and the audit findings made of the firewall's reasons.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/http/message.hpp"
#include "nimbrel/json/value.hpp"

namespace nimbrel::proxy {

// HTTP 200, compact {"error":{"code","data":{"reasons"},"message"},"id","jsonrpc":"2.0"}.
http::Response jsonrpc_error_response(const json::Value& id, std::int32_t code, std::string_view message,
                                      const std::vector<std::string>& reasons);

// One CustomKeyword finding "mcp_policy_reason" of severity "INFO" per reason.
std::vector<common::Finding> mcp_reason_findings(const std::vector<std::string>& reasons);

}  // namespace nimbrel::proxy
