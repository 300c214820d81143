#pragma once
// The start-up assembly: every shared object and listener, in the fixed
// order of start-up, then their joint run.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/error.hpp"
#include "nimbrel/http/fetch.hpp"

namespace nimbrel::file_inspector {
class OcrEngine;
}

namespace nimbrel::service {

struct AssemblyOptions {
    // Bounds the initial configuration fetch, so a stalled URL cannot hold
    // start-up for ever.
    http::FetchOptions config_fetch{};
};

// The OCR engine when its runtime and model files load; logs the outcome
// either way. Its sessions are still being prepared when it returns: the
// first recognition waits for them, and a failure there is logged as a
// failed initialisation (once) and fails every recognition.
std::shared_ptr<file_inspector::OcrEngine> init_ocr();

boost::asio::awaitable<Status> assemble_and_run(EnvSnapshot env, AssemblyOptions options);

}  // namespace nimbrel::service
