#pragma once
// Inspection of a multipart/form-data upload: its text fields and the text
// extracted from its files, judged as one prompt.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "nimbrel/common/finding.hpp"

namespace nimbrel::inspector {
class Inspector;
}

namespace nimbrel::inspection {

namespace asio = boost::asio;

// The result of inspecting what the body contributes. Redact is enforced as
// Block: a multipart body is never rewritten. Each caller logs under its own
// target; file names are logged with control characters escaped.
asio::awaitable<common::InspectionResult> inspect_multipart(std::shared_ptr<const inspector::Inspector> inspector,
                                                            std::string_view content_type, std::string_view body,
                                                            std::string_view log_target);

}  // namespace nimbrel::inspection
