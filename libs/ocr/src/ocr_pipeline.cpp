#include "nimbrel/ocr/ocr_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/files.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/platform/dynamic_library.hpp"

namespace nimbrel::ocr {
namespace {

constexpr int kRecognitionHeight = 48;
// The narrowest batch is 320 x 48, as the recogniser was trained.
constexpr double kMinRecognitionRatio = 320.0 / 48.0;

std::string shown(std::string_view raw) {
    return file_inspector::escape_control_chars(file_inspector::decode_utf8_lossy(raw));
}

// The models are a few MiB each; nothing this pipeline loads comes near this.
constexpr std::size_t kMaxModelFileBytes = 256u << 20;

// A model file's refusal in the pipeline's words.
Error file_error(const std::filesystem::path& path, FileReadError e) {
    if (e.os_error == 0) return Error(fmt::format("{} is larger than 256 MiB", shown(path.native())));
    return Error(fmt::format("cannot open {}", shown(path.native())));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto data = read_file_bounded(path, kMaxModelFileBytes, true);
    if (data) return std::move(*data);
    return fail(file_error(path, data.error()));
}

// What read_file would refuse, found without reading: the file opens, is
// regular and within the bound.
Status check_readable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(file_error(path, FileReadError{errno}));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return fail(file_error(path, FileReadError{EINVAL}));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes) return fail(file_error(path, FileReadError{0}));
    return {};
}

using Models = std::pair<std::string, std::string>;  // detection, recognition

Result<Models> read_models(const std::filesystem::path& dir) {
    auto detection = read_file(dir / kDetectionModel);
    if (!detection) return fail(detection.error());
    auto recognition = read_file(dir / kRecognitionModel);
    if (!recognition) return fail(recognition.error());
    return Models{std::move(*detection), std::move(*recognition)};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

OcrOptions OcrOptions::from_environment() {
    OcrOptions o;
    if (auto dir = env_var("NIMBREL_OCR_MODEL_DIR"); dir && !dir->empty()) {
        o.model_dir = *dir;
    } else if (auto exe = platform::executable_directory()) {
        o.model_dir = *exe / "models";
    } else {
        o.model_dir = "models";
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.intra_op_threads = std::min(4, cores);
    if (auto n = parse_env_u64(env_var("NIMBREL_OCR_THREADS")); n && *n >= 1)
        o.intra_op_threads = static_cast<int>(std::min<std::uint64_t>(*n, static_cast<std::uint64_t>(cores)));
    return o;
}

void load_onnx_runtime_by_search(const char* variable_value, const std::optional<std::filesystem::path>& exe_dir) {
    auto path = platform::explicit_library_path(variable_value, exe_dir, kOnnxRuntimeFile);
    if (!path) {
        logging::debug(kLogTarget,
                       "no ONNX Runtime library path set and no {} found next to the executable -- leaving ONNX "
                       "Runtime resolution to the runtime binding's own default search",
                       kOnnxRuntimeFile);
        return;
    }
    // The library is loaded from the path's own bytes; only the log shows it as text.
    if (auto loaded = load_onnx_runtime(*path); !loaded) {
        logging::warn(kLogTarget, "failed to load ONNX Runtime from {}: {}", shown(*path),
                      file_inspector::escape_control_chars(loaded.error().message()));
        return;
    }
    auto active = commit_onnx_environment();
    logging::info(kLogTarget, "loaded ONNX Runtime from {} (became active: {})", shown(*path),
                  active && *active ? "true" : "false");
}

void ensure_onnx_runtime() {
    static std::once_flag once;
    std::call_once(
        once, [] { load_onnx_runtime_by_search(std::getenv(kOrtPathVariable), platform::executable_directory()); });
}

Result<std::shared_ptr<OcrPipeline>> OcrPipeline::create() { return create(OcrOptions::from_environment()); }

Result<std::shared_ptr<OcrPipeline>> OcrPipeline::create(const OcrOptions& options) {
    auto failed = [](const Error& e) {
        return Error(fmt::format("failed to build OCR pipeline (model download/load): {}", e.full_text()));
    };
    // The files are read while the runtime loads: making its environment
    // and faulting in the models' megabytes take tens of milliseconds each.
    // With the preparation in the background the models are only checked
    // here, and read on its thread.
    const bool background = options.prepare_in_background;
    auto reading = std::async(std::launch::async | std::launch::deferred,
                              [dir = options.model_dir, background]() -> Result<std::pair<std::string, Models>> {
                                  Models models;
                                  if (background) {
                                      for (const char* name : {kDetectionModel, kRecognitionModel})
                                          if (auto st = check_readable(dir / name); !st) return fail(st.error());
                                  } else {
                                      auto read = read_models(dir);
                                      if (!read) return fail(read.error());
                                      models = std::move(*read);
                                  }
                                  auto dictionary = read_file(dir / kDictionary);
                                  if (!dictionary) return fail(dictionary.error());
                                  return std::pair{std::move(*dictionary), std::move(models)};
                              });
    ensure_onnx_runtime();
    auto files = reading.get();
    if (!files) return fail(failed(files.error()));
    std::shared_ptr<OcrPipeline> p(new OcrPipeline());
    p->options_ = options;
    auto dict = Dictionary::parse(files->first);
    if (!dict) return fail(failed(dict.error()));
    p->dictionary_ = std::move(*dict);
    // A runtime that is nowhere to be found fails here, in the words of the
    // first session that would have needed it, not only once in the background.
    if (auto runtime = commit_onnx_environment(); !runtime)
        return fail(failed(runtime.error().context("text-detection model")));

    if (background) {
        try {
            // The thread holds the pipeline's address; the destructor joins
            // it before anything it uses goes.
            p->preparing_ = std::jthread([self = p.get(), failed](const std::stop_token& stop) {
                Status prepared;
                try {
                    auto models = read_models(self->options_.model_dir);
                    prepared =
                        models ? self->prepare(models->first, models->second, stop) : Status(fail(models.error()));
                } catch (const std::exception& e) {
                    prepared = fail(e.what());
                } catch (...) {
                    prepared = fail("the sessions could not be prepared");
                }
                if (!prepared) {
                    self->prepare_error_ = failed(prepared.error());
                    // Told before anyone waiting sees the failure; nobody is
                    // left to tell once the pipeline is going away.
                    if (self->options_.on_prepare_failure && !stop.stop_requested())
                        self->options_.on_prepare_failure(*self->prepare_error_);
                }
                self->ready_.store(true, std::memory_order_release);
                self->ready_.notify_all();
            });
            return p;
        } catch (const std::system_error&) {
            // No thread to be had: read and prepared here, as without the option.
            auto models = read_models(options.model_dir);
            if (!models) return fail(failed(models.error()));
            files->second = std::move(*models);
        }
    }
    if (auto prepared = p->prepare(files->second.first, files->second.second, {}); !prepared)
        return fail(failed(prepared.error()));
    p->ready_.store(true, std::memory_order_release);
    return p;
}

OcrPipeline::~OcrPipeline() {
    if (preparing_.joinable()) {
        preparing_.request_stop();
        preparing_.join();
    }
}

Status OcrPipeline::prepare(const std::string& detection_model, const std::string& recognition_model,
                            const std::stop_token& stop) {
    // The two sessions take hundreds of milliseconds each to prepare (graph
    // optimisation); they are independent, so side by side.
    auto detector_async = std::async(
        std::launch::async, [&] { return OnnxSession::create(bytes_of(detection_model), options_.intra_op_threads); });
    auto recognizer = OnnxSession::create(bytes_of(recognition_model), options_.intra_op_threads);
    auto detector = detector_async.get();
    if (!detector) return fail(detector.error().context("text-detection model"));
    if (!recognizer) return fail(recognizer.error().context("text-recognition model"));
    detector_ = std::move(*detector);
    recognizer_ = std::move(*recognizer);
    // A pipeline going away needs no probe.
    if (stop.stop_requested()) return fail("the pipeline was destroyed while it was being prepared");
    // The recogniser's classes must be the dictionary's: the blank, every
    // entry and the space. A mismatch would decode every line wrongly.
    Tensor probe;
    probe.shape = {1, 3, kRecognitionHeight, 320};
    probe.data.assign(3 * kRecognitionHeight * 320, 0.0f);
    auto out = recognizer_->run(probe);
    if (!out) return fail(out.error().context("text-recognition model"));
    if (out->shape.size() != 3 || out->shape[2] != static_cast<std::int64_t>(dictionary_->classes()))
        return fail(fmt::format("the text-recognition model has {} classes but the dictionary gives {}",
                                out->shape.size() == 3 ? out->shape[2] : -1, dictionary_->classes()));
    return {};
}

Status OcrPipeline::ready() const {
    // After the first wait this is one load; the preparation's writes are
    // seen through its release store.
    if (!ready_.load(std::memory_order_acquire)) ready_.wait(false, std::memory_order_acquire);
    if (prepare_error_) return fail(*prepare_error_);
    return {};
}

Result<std::vector<TextRegion>> OcrPipeline::predict_one(const RgbImage& image) const {
    DetectionInput in = detection_input(image, options_.detection_limit_side);
    auto map_out = detector_->run(in.tensor);
    if (!map_out) return fail(map_out.error().context("text detection"));
    const auto& shape = map_out->shape;
    if (shape.size() < 2 || shape[shape.size() - 1] != in.width || shape[shape.size() - 2] != in.height ||
        map_out->data.size() != static_cast<std::size_t>(in.width) * in.height)
        return fail("text detection: unexpected output shape");
    ProbabilityMap map{in.width, in.height, map_out->data};
    std::vector<Quad> boxes = boxes_from_map(map, image.width, image.height);

    std::vector<TextRegion> regions(boxes.size());
    std::vector<RgbImage> crops;
    std::vector<std::size_t> region_of;  // crop -> region
    std::vector<int> widths;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        regions[i].box = boxes[i];
        RgbImage crop = crop_box(image, boxes[i]);
        if (crop.width <= 0 || crop.height <= 0) continue;
        widths.push_back(recognition_width(crop, kRecognitionHeight, kMinRecognitionRatio));
        crops.push_back(std::move(crop));
        region_of.push_back(i);
    }
    for (const auto& members : recognition_groups(widths, options_.recognition_batch)) {
        const std::size_t n = members.size();
        std::vector<const RgbImage*> group;
        group.reserve(n);
        for (std::size_t c : members) group.push_back(&crops[c]);
        auto out = recognizer_->run(recognition_batch(group, kRecognitionHeight, kMinRecognitionRatio));
        if (!out) return fail(out.error().context("text recognition"));
        if (out->shape.size() != 3 || out->shape[0] != static_cast<std::int64_t>(n) || out->shape[1] <= 0 ||
            out->shape[2] != static_cast<std::int64_t>(dictionary_->classes()))
            return fail("text recognition: unexpected output shape");
        const auto steps = static_cast<std::size_t>(out->shape[1]), classes = static_cast<std::size_t>(out->shape[2]);
        for (std::size_t k = 0; k < n; ++k) {
            Decoded d = ctc_decode(std::span<const float>(out->data).subspan(k * steps * classes, steps * classes),
                                   steps, classes, *dictionary_);
            if (d.score < options_.drop_score) continue;
            TextRegion& r = regions[region_of[members[k]]];
            r.text = std::move(d.text);
            r.score = d.score;
        }
    }
    return regions;
}

Result<std::vector<std::vector<TextRegion>>> OcrPipeline::predict(std::span<const RgbImage> images) const {
    if (auto r = ready(); !r) return fail(r.error());
    std::vector<std::vector<TextRegion>> results;
    for (const RgbImage& img : images) {
        auto r = predict_one(img);
        if (!r) return fail(r.error());
        results.push_back(std::move(*r));
    }
    return results;
}

std::string join_region_texts(std::span<const TextRegion> regions) {
    std::string out;
    for (const TextRegion& r : regions) {
        if (!r.text || !r.score || r.text->empty()) continue;
        if (!out.empty()) out += '\n';
        out += *r.text;
    }
    return out;
}

Result<std::string> OcrPipeline::recognize(file_inspector::ByteView bytes) const {
    // A pipeline whose preparation failed is no engine: every image fails
    // with that error before it is decoded, as an upload fails at extraction
    // when start-up found no engine at all.
    if (auto r = ready(); !r) return fail(r.error());
    auto image = decode_image(bytes);
    if (!image) return fail(fmt::format("not a recognizable image format: {}", image.error().message()));
    Result<std::vector<std::vector<TextRegion>>> results;
    try {
        results = predict(std::span<const RgbImage>(&*image, 1));
    } catch (...) {
        return fail("OCR pipeline panicked while processing this image (caught, not propagated)");
    }
    if (!results) return fail(fmt::format("OCR inference failed: {}", results.error().full_text()));
    if (results->empty()) return std::string();
    return join_region_texts(results->front());
}

}  // namespace nimbrel::ocr
