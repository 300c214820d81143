// The pipeline over the real runtime and models that scripts/setup.sh installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/ocr/ocr_pipeline.hpp"
#include "scratch_dir.hpp"
#include "text_picture.hpp"

namespace fs = std::filesystem;
namespace fi = nimbrel::file_inspector;
namespace ocr = nimbrel::ocr;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const fs::path kRuntime = NIMBREL_RUNTIME_DIR;

const std::vector<std::string> kLines = {
    "Quarterly deployment notes",
    "Access key AKIAIOSFODNN7EXAMPLE",
    "Contact jane.doe@example.com for access",
    "Server 10.20.30.40 port 8443",
};

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::string strip_space(std::string s) {
    std::erase_if(s, [](unsigned char c) { return std::isspace(c); });
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

ocr::OcrOptions options(fs::path model_dir = kRuntime / "models") {
    ocr::OcrOptions o;
    o.model_dir = std::move(model_dir);
    o.intra_op_threads = 2;
    return o;
}

// One pipeline for the whole program: the models load once.
std::shared_ptr<ocr::OcrPipeline> pipeline() {
    static std::shared_ptr<ocr::OcrPipeline> p = [] {
        const nimbrel::Status loaded = ocr::load_onnx_runtime((kRuntime / ocr::kOnnxRuntimeFile).native());
        EXPECT_TRUE(loaded) << loaded.error().message();
        auto built = ocr::OcrPipeline::create(options());
        EXPECT_TRUE(built) << built.error().message();
        return built ? *built : nullptr;
    }();
    return p;
}

fi::ByteView bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// A model directory whose files read and parse, but whose sessions cannot be
// prepared: the detection model cut short, or a dictionary whose class count
// is not the recogniser's.
fs::path corrupt_models(const std::string& name, bool truncated_detector) {
    fs::path dir = scratch(name);
    const fs::path from = kRuntime / "models";
    fs::copy_file(from / ocr::kRecognitionModel, dir / ocr::kRecognitionModel);
    if (truncated_detector) {
        fs::copy_file(from / ocr::kDictionary, dir / ocr::kDictionary);
        std::ifstream in(from / ocr::kDetectionModel, std::ios::binary);
        std::string head(64 * 1024, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(dir / ocr::kDetectionModel, std::ios::binary) << head;
    } else {
        fs::copy_file(from / ocr::kDetectionModel, dir / ocr::kDetectionModel);
        std::ofstream(dir / ocr::kDictionary) << "a\nb\nc\n";
    }
    return dir;
}

// What a background preparation reported, from its own thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::function<void(const nimbrel::Error&)> sink() {
        return [this](const nimbrel::Error& e) {
            std::lock_guard lock(mutex);
            messages.push_back(e.message());
        };
    }
};

}  // namespace

TEST(OcrPipeline, RecognisesRenderedTextInEachFormat) {
    auto p = pipeline();
    ASSERT_TRUE(p);
    auto picture = ocr::testing::draw_text(kLines);
    ASSERT_TRUE(picture) << picture.error().message();
    struct Case {
        const char* name;
        nimbrel::Result<std::vector<std::uint8_t>> encoded;
    };
    Case cases[] = {{"png", ocr::encode_png(*picture)},
                    {"jpeg", ocr::encode_jpeg(*picture, 85)},
                    {"webp", ocr::encode_webp(*picture, 80)}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.encoded);
        auto text = p->recognize(bytes(*c.encoded));
        ASSERT_TRUE(text) << text.error().message();
        // c, s and k differ from C, S and K only in size, the recogniser's
        // weak point; what this checks is each format's decoding.
        EXPECT_LE(ocr::testing::char_error_rate(lower(joined(kLines)), lower(*text)), 0.03) << *text;
        EXPECT_THAT(strip_space(*text), HasSubstr("AKIAIOSFODNN7EXAMPLE"));
        EXPECT_THAT(strip_space(*text), HasSubstr("jane.doe@example.com"));
    }
}

TEST(OcrPipeline, ShortLinesReadAsWellBesideLongOnes) {
    auto p = pipeline();
    ASSERT_TRUE(p);
    // Padded out to the long line's width, the short one once lost its 0.
    auto picture = ocr::testing::draw_text(
        {"ssh deploy@10.20.30.40 -p 2222", "token ghp_16C7e42F292c6912E7710c838347Ae178B4a", "password: Tr0ub4dor&3"},
        28);
    auto png = ocr::encode_png(*picture);
    auto text = p->recognize(bytes(*png));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_THAT(strip_space(*text), HasSubstr("password:Tr0ub4dor&3")) << *text;
    EXPECT_THAT(strip_space(*text), HasSubstr("ghp_16C7e42F292c6912E7710c838347Ae178B4a")) << *text;
}

TEST(OcrPipeline, NoTextAndNoImage) {
    auto p = pipeline();
    ASSERT_TRUE(p);
    auto blank = ocr::encode_png(ocr::RgbImage::blank(300, 200));
    ASSERT_TRUE(blank);
    auto text = p->recognize(bytes(*blank));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "");
    for (const std::string& junk :
         {std::string("%PDF-1.4\n1 0 obj"), std::string("\x89PNG\r\n\x1a\n broken"), std::string()}) {
        auto r = p->recognize(fi::byte_view(junk));
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), StartsWith("not a recognizable image format: "));
    }
    // The engine stays usable after a failure.
    EXPECT_TRUE(p->recognize(bytes(*blank)));
}

TEST(OcrPipeline, ConcurrentCallsShareOneEngine) {
    auto p = pipeline();
    ASSERT_TRUE(p);
    auto picture = ocr::testing::draw_text({"Shared engine 4711"});
    auto png = ocr::encode_png(*picture);
    auto expected = p->recognize(bytes(*png));
    ASSERT_TRUE(expected);
    EXPECT_EQ(strip_space(*expected), "Sharedengine4711");
    std::vector<std::string> got(4);
    {
        std::vector<std::jthread> threads;
        threads.reserve(got.size());
        for (auto& g : got)
            threads.emplace_back([&] {
                auto r = p->recognize(bytes(*png));
                g = r ? *r : "error: " + r.error().message();
            });
    }
    for (const auto& g : got) EXPECT_EQ(g, *expected);
}

TEST(OcrPipeline, BuildFailuresNameTheCause) {
    ASSERT_TRUE(pipeline());  // the runtime loaded
    const fs::path empty =
        fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / "no-models";
    fs::create_directories(empty);
    // A directory in the recogniser's place, beside a good detector.
    const fs::path odd = empty.parent_path() / "model-is-a-directory";
    fs::create_directories(odd / ocr::kRecognitionModel);
    fs::copy_file(kRuntime / "models" / ocr::kDetectionModel, odd / ocr::kDetectionModel,
                  fs::copy_options::overwrite_existing);
    // The background form reads the models later, but finds them missing or
    // unreadable at once, in the same words.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "synchronous");
        for (auto [dir, file] : {std::pair{empty, ocr::kDetectionModel}, std::pair{odd, ocr::kRecognitionModel}}) {
            auto o = options(dir);
            o.prepare_in_background = background;
            auto missing = ocr::OcrPipeline::create(o);
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error().message(),
                      "failed to build OCR pipeline (model download/load): cannot open " + (dir / file).string());
        }
    }

    // A dictionary that does not match the recogniser's classes is refused.
    const fs::path short_dict = empty.parent_path() / "short-dictionary";
    fs::create_directories(short_dict);
    for (const char* f : {ocr::kDetectionModel, ocr::kRecognitionModel})
        fs::copy_file(kRuntime / "models" / f, short_dict / f, fs::copy_options::overwrite_existing);
    std::ofstream(short_dict / ocr::kDictionary) << "a\nb\nc\n";
    auto mismatch = ocr::OcrPipeline::create(options(short_dict));
    ASSERT_FALSE(mismatch);
    EXPECT_THAT(mismatch.error().message(),
                HasSubstr("the text-recognition model has 6625 classes but the dictionary gives 5"));
}

TEST(OcrPipeline, BackgroundPreparationReadsAsTheSynchronousForm) {
    ASSERT_TRUE(pipeline());
    auto picture = ocr::testing::draw_text({"Deployment key AKIAIOSFODNN7EXAMPLE", "mail jane.doe@example.com"});
    auto png = ocr::encode_png(*picture);
    ASSERT_TRUE(png);
    auto expected = pipeline()->recognize(bytes(*png));
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_THAT(strip_space(*expected), HasSubstr("AKIAIOSFODNN7EXAMPLE"));

    Reports reports;
    auto o = options();
    o.prepare_in_background = true;
    o.on_prepare_failure = reports.sink();
    auto p = ocr::OcrPipeline::create(o);
    ASSERT_TRUE(p) << p.error().message();
    // Called at once: both calls wait for the sessions, then read the same.
    std::string first, second;
    {
        std::jthread other([&] {
            auto r = (*p)->recognize(bytes(*png));
            second = r ? *r : "error: " + r.error().message();
        });
        auto r = (*p)->recognize(bytes(*png));
        first = r ? *r : "error: " + r.error().message();
    }
    EXPECT_EQ(first, *expected);
    EXPECT_EQ(second, *expected);
    auto regions = (*p)->predict(std::span<const ocr::RgbImage>(&*picture, 1));
    ASSERT_TRUE(regions) << regions.error().message();
    EXPECT_EQ(ocr::join_region_texts(regions->front()), *expected);
    EXPECT_TRUE(reports.messages.empty());
}

TEST(OcrPipeline, FailedBackgroundPreparationFailsEveryCallWithTheBuildError) {
    ASSERT_TRUE(pipeline());
    auto png = ocr::encode_png(ocr::RgbImage::blank(64, 32));
    ASSERT_TRUE(png);
    struct Case {
        const char* name;
        bool truncated_detector;
        const char* cause;
    };
    const Case cases[] = {
        {"truncated-detector", true, "failed to build OCR pipeline (model download/load): text-detection model: "},
        {"short-dictionary", false, "the text-recognition model has 6625 classes but the dictionary gives 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options(corrupt_models(std::string("background-") + c.name, c.truncated_detector));
        // The synchronous form refuses the same files at once.
        auto refused = ocr::OcrPipeline::create(o);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message(), HasSubstr(c.cause));

        Reports reports;
        o.prepare_in_background = true;
        o.on_prepare_failure = reports.sink();
        auto p = ocr::OcrPipeline::create(o);
        ASSERT_TRUE(p) << p.error().message();
        for (int i = 0; i < 2; ++i) {
            auto r = (*p)->recognize(bytes(*png));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), refused.error().message());
        }
        // Not even a picture that does not decode gets further.
        auto junk = (*p)->recognize(fi::byte_view("not an image"));
        ASSERT_FALSE(junk);
        EXPECT_EQ(junk.error().message(), refused.error().message());
        auto blank = ocr::RgbImage::blank(64, 32);
        auto predicted = (*p)->predict(std::span<const ocr::RgbImage>(&blank, 1));
        ASSERT_FALSE(predicted);
        EXPECT_EQ(predicted.error().message(), refused.error().message());
        // Told once, and before the first call saw the failure.
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.messages, std::vector<std::string>{refused.error().message()});
    }
}

TEST(OcrPipeline, DestroyedWhilePreparingWaitsForThePreparation) {
    ASSERT_TRUE(pipeline());
    const fs::path truncated = corrupt_models("destroyed-early", true);
    for (const fs::path& dir : {kRuntime / "models", truncated}) {
        SCOPED_TRACE(dir.string());
        auto reports = std::make_shared<Reports>();
        auto o = options(dir);
        o.prepare_in_background = true;
        o.on_prepare_failure = [reports](const nimbrel::Error& e) { reports->sink()(e); };
        auto p = ocr::OcrPipeline::create(o);
        ASSERT_TRUE(p) << p.error().message();
        // The last reference goes while the sessions are still being made:
        // the destructor joins the preparing thread, which used the pipeline.
        p->reset();
        std::lock_guard lock(reports->mutex);
        EXPECT_LE(reports->messages.size(), 1u);
    }
}

TEST(OcrPipeline, ScannedPdfPagesComeBackAsText) {
    auto p = pipeline();
    ASSERT_TRUE(p);
    ::setenv("PDFIUM_DYLIB_PATH", (kRuntime / "libpdfium.so").c_str(), 0);
    auto first = ocr::testing::draw_text({"First page", "token AKIAIOSFODNN7EXAMPLE"});
    auto second = ocr::testing::draw_text({"Second page", "mail jane.doe@example.com"});
    auto pdf = ocr::testing::image_only_pdf({*first, *second});
    ASSERT_TRUE(pdf);
    auto text = fi::extract_text("scan.pdf", fi::byte_view(*pdf), p.get());
    ASSERT_TRUE(text) << text.error().error;
    EXPECT_LE(ocr::testing::char_error_rate(
                  "First page token AKIAIOSFODNN7EXAMPLE Second page mail jane.doe@example.com", *text),
              0.03)
        << *text;
    EXPECT_LT(text->find("First"), text->find("Second"));
}
