#pragma once
// Inspection of a prompt or an answer from a task of the runtime: small
// texts on the calling thread, large ones on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "nimbrel/common/finding.hpp"

namespace nimbrel::inspector {
class Inspector;
}

namespace nimbrel::inspection {

namespace asio = boost::asio;

enum class TextKind { Prompt, Answer };

// Texts shorter than this are inspected where they are: the hop to the
// blocking pool would cost more than the inspection.
inline constexpr std::size_t kInlineInspectBytes = 64 * 1024;

asio::awaitable<common::InspectionResult> inspect_text(std::shared_ptr<const inspector::Inspector> inspector,
                                                       std::string text, TextKind kind);

}  // namespace nimbrel::inspection
