// The pipeline over the real runtime and models that scripts/setup.sh installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/ocr/ocr_pipeline.hpp"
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
    const fs::path empty =
        fs::path(std::getenv("NIMBREL_TEST_SCRATCH") ? std::getenv("NIMBREL_TEST_SCRATCH") : "/tmp") / "no-models";
    fs::create_directories(empty);
    auto missing = ocr::OcrPipeline::create(options(empty));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(),
                StartsWith("failed to build OCR pipeline (model download/load): cannot open "));
    EXPECT_THAT(missing.error().message(), HasSubstr(ocr::kDetectionModel));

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
