#pragma once
// The on-device OCR engine: text detection, then recognition of each found
// line, with neural-network models run by ONNX Runtime.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"
#include "nimbrel/ocr/image.hpp"
#include "nimbrel/ocr/onnx_runtime.hpp"
#include "nimbrel/ocr/steps.hpp"

namespace nimbrel::ocr {

inline constexpr const char* kLogTarget = "nimbrel_ocr";

// The model files, by their fixed names.
inline constexpr const char* kDetectionModel = "pp-ocrv5_mobile_det.onnx";
inline constexpr const char* kRecognitionModel = "en_pp-ocrv5_mobile_rec.onnx";
inline constexpr const char* kDictionary = "ppocrv5_en_dict.txt";

// The variable naming the ONNX Runtime library file.
inline constexpr const char* kOrtPathVariable = "ORT_DYLIB_PATH";

struct OcrOptions {
    // Where the model files lie: NIMBREL_OCR_MODEL_DIR, else "models" beside
    // the executable.
    std::filesystem::path model_dir;
    // Threads each model may use within one operator: NIMBREL_OCR_THREADS
    // (1 to the number of cores), else min(4, cores).
    int intra_op_threads = 1;
    // Detection works on the picture scaled to this longer side at most,
    // elongated pictures to half this side's square in area (detection_input).
    int detection_limit_side = 960;
    // Recognition runs on batches of at most this many lines of one input width.
    std::size_t recognition_batch = 6;
    // Lines recognised with a lower mean probability are dropped.
    double drop_score = 0.5;
    // Set: create returns once the runtime is loaded, the model files are
    // found readable and the dictionary is parsed, and the models are read
    // and their two sessions prepared (the recogniser checked against the
    // dictionary) on a thread of the pipeline's own; recognize and predict
    // wait for that. Reading and preparing take hundreds of milliseconds
    // that a caller starting up need not wait for.
    bool prepare_in_background = false;
    // Called once, on the preparing thread, with the error create would have
    // returned when the background preparation fails; every later recognize
    // and predict fails with that error.
    std::function<void(const Error&)> on_prepare_failure;

    static OcrOptions from_environment();
};

// Loads ONNX Runtime once per process by the search order: ORT_DYLIB_PATH,
// then the executable's directory, then (at the first session) the system
// search. Never fails; every outcome is logged.
void ensure_onnx_runtime();
// Its body, for the search-order tests: the variable's raw value (null when
// unset) and the executable's directory.
void load_onnx_runtime_by_search(const char* variable_value, const std::optional<std::filesystem::path>& exe_dir);

// One text region found in a picture.
struct TextRegion {
    Quad box;
    std::optional<std::string> text;
    std::optional<double> score;
};

class OcrPipeline : public file_inspector::OcrEngine {
public:
    // Builds the pipeline with the options from the environment.
    static Result<std::shared_ptr<OcrPipeline>> create();
    static Result<std::shared_ptr<OcrPipeline>> create(const OcrOptions& options);
    // Waits for a background preparation still running.
    ~OcrPipeline() override;

    Result<std::string> recognize(file_inspector::ByteView image) const override;

    // The regions of each picture, in reading order.
    Result<std::vector<std::vector<TextRegion>>> predict(std::span<const RgbImage> images) const;

private:
    OcrPipeline() = default;
    // The sessions over the model bytes, then the recogniser's class count
    // checked against the dictionary.
    Status prepare(const std::string& detection_model, const std::string& recognition_model,
                   const std::stop_token& stop);
    // Waits until the sessions are prepared; their preparation's outcome.
    Status ready() const;
    Result<std::vector<TextRegion>> predict_one(const RgbImage& image) const;

    OcrOptions options_;
    std::optional<Dictionary> dictionary_;
    // Written by the preparation before it sets ready_; only read after.
    std::shared_ptr<const OnnxSession> detector_;
    std::shared_ptr<const OnnxSession> recognizer_;
    std::optional<Error> prepare_error_;
    std::atomic<bool> ready_{false};
    std::jthread preparing_;
};

// The output of recognize: the texts of the regions that have both a text
// and a score, non-empty, one per line.
std::string join_region_texts(std::span<const TextRegion> regions);

}  // namespace nimbrel::ocr
