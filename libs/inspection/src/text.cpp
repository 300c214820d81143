#include "nimbrel/inspection/text.hpp"

#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::inspection {

asio::awaitable<common::InspectionResult> inspect_text(std::shared_ptr<const inspector::Inspector> inspector,
                                                       std::string text, TextKind kind) {
    const bool answer = kind == TextKind::Answer;
    if (text.size() < kInlineInspectBytes)
        co_return answer ? inspector->inspect_response(text) : inspector->inspect(text);
    // Callables and other class temporaries are named before a co_await:
    // g++ 12 destroys temporaries in a co_await operand twice.
    auto job = [inspector = std::move(inspector), text = std::move(text), answer]() {
        return answer ? inspector->inspect_response(text) : inspector->inspect(text);
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace nimbrel::inspection
