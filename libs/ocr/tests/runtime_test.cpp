// The declared slice of ONNX Runtime's interface against the installed
// library, and the search order that finds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "nimbrel/logging/logging.hpp"
#include "nimbrel/ocr/ocr_pipeline.hpp"
#include "nimbrel/platform/dynamic_library.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
namespace logging = nimbrel::logging;
namespace ocr = nimbrel::ocr;
using ::testing::HasSubstr;

namespace {

const fs::path kRuntime = NIMBREL_RUNTIME_DIR;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class CaptureLog {
public:
    CaptureLog() : sink_(std::make_shared<logging::CaptureSink>()) {
        logging::set_for_tests({logging::Filter::at(logging::Level::Debug), false, nimbrel::system_clock(), sink_});
    }
    ~CaptureLog() { logging::set_for_tests({}); }
    std::string text() const { return sink_->text(); }

private:
    std::shared_ptr<logging::CaptureSink> sink_;
};

}  // namespace

// The whole search runs in a fresh process, where nothing has loaded the
// runtime yet; each problem is printed and fails the child.
void search_scenario() {
    CaptureLog log;
    std::vector<std::string> problems;
    auto expect_log = [&](const std::string& what, bool present = true) {
        if ((log.text().find(what) != std::string::npos) != present)
            problems.push_back((present ? "missing: " : "unexpected: ") + what);
    };
    const std::string model = read(kRuntime / "models" / ocr::kDetectionModel);

    // Nothing loaded and no copy in the system's search path: the first
    // session reports the failed default search.
    auto early = ocr::OnnxSession::create(bytes(model), 1);
    if (early ||
        early.error().message().find("libonnxruntime.so.1 not found by the system search") == std::string::npos)
        problems.push_back("default search did not fail as expected");

    // The variable names a missing file: a warning, the executable's directory
    // is not tried, and building the pipeline depends on the default search.
    const std::string missing = (scratch("no-runtime") / "libonnxruntime.so.1").string();
    ::setenv(ocr::kOrtPathVariable, missing.c_str(), 1);
    ocr::OcrOptions options;
    options.model_dir = kRuntime / "models";
    auto built = ocr::OcrPipeline::create(options);
    expect_log("WARN nimbrel_ocr: failed to load ONNX Runtime from " + missing + ": ");
    if (built || built.error().message().find("failed to build OCR pipeline (model download/load): ") != 0)
        problems.push_back("pipeline built without a runtime");
    // Prepared in the background or not, a missing runtime fails the build
    // itself, with the same words.
    options.prepare_in_background = true;
    auto background = ocr::OcrPipeline::create(options);
    options.prepare_in_background = false;
    if (background || built || background.error() != built.error())
        problems.push_back("background pipeline built without a runtime");
    // The body runs once per process: a second build logs nothing new.
    const std::string before = log.text();
    (void)ocr::OcrPipeline::create(options);
    if (log.text().find("failed to load ONNX Runtime", before.size()) != std::string::npos)
        problems.push_back("the load ran twice");

    ocr::load_onnx_runtime_by_search(nullptr, std::nullopt);
    expect_log(
        "no ONNX Runtime library path set and no libonnxruntime.so.1 found next to the executable -- leaving "
        "ONNX Runtime resolution to the runtime binding's own default search");

    const fs::path junk = scratch("junk") / "libonnxruntime.so.1";
    std::ofstream(junk) << "not a library";
    ocr::load_onnx_runtime_by_search(junk.c_str(), std::nullopt);
    expect_log("failed to load ONNX Runtime from " + junk.string());
    expect_log("loaded ONNX Runtime from", false);

    // Unset (or not UTF-8): the copy beside the executable, loaded from the
    // directory's own bytes although the log shows them replaced.
    const fs::path odd = scratch(std::string("exe-\xff-dir"));
    fs::copy_file(kRuntime / ocr::kOnnxRuntimeFile, odd / ocr::kOnnxRuntimeFile);
    ocr::load_onnx_runtime_by_search("\xff", odd);
    const std::string shown = (odd.parent_path() / "exe-\xEF\xBF\xBD-dir" / ocr::kOnnxRuntimeFile).string();
    expect_log("INFO nimbrel_ocr: loaded ONNX Runtime from " + shown + " (became active: true)");
    auto version = ocr::onnx_runtime_version();
    if (!version || *version != "1.31.1") problems.push_back("unexpected runtime version");
    auto again = ocr::commit_onnx_environment();
    if (!again || *again) problems.push_back("the environment was made twice");
    // Now the pipeline builds.
    if (!ocr::OcrPipeline::create(options)) problems.push_back("pipeline did not build once loaded");

    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    if (problems.empty()) std::fprintf(stderr, "search order as given\n");
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(OnnxRuntimeSearchDeathTest, VariableThenExecutableDirectoryThenDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(search_scenario(), ::testing::ExitedWithCode(0), "search order as given");
}

TEST(OnnxRuntimeSearch, ExplicitPathOrder) {
    const fs::path dir = scratch("search-order");
    std::ofstream(dir / "libx.so") << "";
    struct Case {
        const char* variable;
        std::optional<fs::path> exe_dir;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/opt/x/libx.so", dir, "/opt/x/libx.so"},      // set: taken as it is, present or not
        {"", dir, ""},                                  // set but empty still counts as set
        {"\xC3\x28", dir, (dir / "libx.so").string()},  // not UTF-8: as if unset
        {nullptr, dir, (dir / "libx.so").string()},
        {nullptr, dir / "absent", std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nimbrel::platform::explicit_library_path(c.variable, c.exe_dir, "libx.so"), c.want);
}

TEST(OnnxRuntime, DeclaredEntriesRunTheModels) {
    ASSERT_TRUE(ocr::load_onnx_runtime((kRuntime / ocr::kOnnxRuntimeFile).native()));
    // Session creation, options, names, tensors, run, shapes and release.
    auto det = ocr::OnnxSession::create(bytes(read(kRuntime / "models" / ocr::kDetectionModel)), 2);
    ASSERT_TRUE(det) << det.error().message();
    EXPECT_EQ((*det)->input_name(), "x");
    EXPECT_FALSE((*det)->output_name().empty());
    ocr::Tensor in{{1, 3, 64, 96}, std::vector<float>(3 * 64 * 96, 0.5f)};
    auto map = (*det)->run(in);
    ASSERT_TRUE(map) << map.error().message();
    EXPECT_EQ(map->shape, (std::vector<std::int64_t>{1, 1, 64, 96}));
    ASSERT_EQ(map->data.size(), 64u * 96u);
    for (float v : map->data) ASSERT_TRUE(v >= 0 && v <= 1);

    auto rec = ocr::OnnxSession::create(bytes(read(kRuntime / "models" / ocr::kRecognitionModel)), 1);
    ASSERT_TRUE(rec) << rec.error().message();
    auto probs = (*rec)->run({{2, 3, 48, 320}, std::vector<float>(2 * 3 * 48 * 320, -1.0f)});
    ASSERT_TRUE(probs) << probs.error().message();
    ASSERT_EQ(probs->shape.size(), 3u);
    EXPECT_EQ(probs->shape[0], 2);
    EXPECT_EQ(probs->shape[2], 6625);
    for (std::int64_t t = 0; t < probs->shape[1]; ++t) {
        double sum = 0;
        for (std::int64_t c = 0; c < 6625; ++c) sum += probs->data[t * 6625 + c];
        ASSERT_NEAR(sum, 1.0, 1e-3);  // a softmax per step
    }

    // Errors come back as the runtime's own message, and the session stays usable.
    auto wrong_rank = (*det)->run({{3, 64, 96}, std::vector<float>(3 * 64 * 96, 0.0f)});
    ASSERT_FALSE(wrong_rank);
    EXPECT_FALSE(wrong_rank.error().message().empty());
    EXPECT_TRUE((*det)->run(in));
    auto garbage = ocr::OnnxSession::create(bytes("definitely not a model"), 1);
    ASSERT_FALSE(garbage);
    EXPECT_FALSE(garbage.error().message().empty());
}
