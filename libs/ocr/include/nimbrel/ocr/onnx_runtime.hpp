#pragma once
// The ONNX Runtime binding: the library loaded at run time, once per process,
// and inference sessions over models held in memory. Only the handful of
// C interface entries used here are declared (onnx_runtime.cpp).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/ocr/steps.hpp"

namespace nimbrel::ocr {

// The library file's name on this platform.
inline constexpr const char* kOnnxRuntimeFile = "libonnxruntime.so.1";

// Loads the library from `path` (raw bytes) unless one is loaded already.
Status load_onnx_runtime(const std::string& path);
// Makes the process's runtime environment this one; false when one was made
// already. Loads the library by the system search first when none is loaded.
// The runtime builds the environment itself at the first session.
Result<bool> commit_onnx_environment();
// The loaded library's version ("1.31.1"); loads by the system search when none is.
Result<std::string> onnx_runtime_version();

class OnnxSession {
public:
    // A session over the model bytes, running each node on at most
    // `intra_op_threads` threads. Creating the first session loads the
    // library by the system search when nothing loaded it before.
    static Result<std::shared_ptr<const OnnxSession>> create(std::span<const std::uint8_t> model, int intra_op_threads);
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    const std::string& input_name() const { return input_name_; }
    const std::string& output_name() const { return output_name_; }

    // Runs the model on one float tensor and returns its first output (float).
    // Safe to call from several threads at once.
    Result<Tensor> run(const Tensor& input) const;

private:
    OnnxSession() = default;
    struct OrtSession* session_ = nullptr;
    std::string input_name_;
    std::string output_name_;
};

}  // namespace nimbrel::ocr
