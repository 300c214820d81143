// The file inspection route and its helpers.
#include "fixture.hpp"
#include "nimbrel/crypto/encoding.hpp"

namespace nimbrel::local_api::test {
namespace {

// Each type needs its full signature: the PNG prefix one byte short, "%PDF" without the dash, and
// RIFF without "WEBP" at offset 8 all give no type.
TEST(FileHelpers, SniffingNeedsTheWholeSignature) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> want;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
        {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
        {"\xFF\xD8\xFF", "jpg"},
        {"%PDF-1.7", "pdf"},
        {"%PDF", std::nullopt},
        {"GIF87a", "gif"},
        {"GIF89a...", "gif"},
        {"GIF88a", std::nullopt},
        {"BM", "bmp"},
        {std::string("II\x2A\x00", 4), "tif"},
        {std::string("MM\x00\x2A", 4), "tif"},
        {"RIFF1234WEBP", "webp"},
        {"RIFF1234WEB", std::nullopt},
        {"RIFF1234WAVE", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_file_type(c.bytes), c.want) << c.bytes;
}

TEST(FileHelpers, ExtensionsLabelsAndPlainText) {
    // The extension is the lowercased text after the last dot; a name with no dot yields the whole
    // name lowercased, and a trailing dot yields empty.
    EXPECT_EQ(declared_extension("Report.DOCX"), "docx");
    EXPECT_EQ(declared_extension("archive.tar.gz"), "gz");
    EXPECT_EQ(declared_extension("README"), "readme");
    EXPECT_EQ(declared_extension("trailing."), "");
    EXPECT_TRUE(is_plain_text_extension("TXT"));
    EXPECT_TRUE(is_plain_text_extension("yaml"));
    EXPECT_FALSE(is_plain_text_extension("docx"));
    EXPECT_FALSE(is_plain_text_extension(""));
    EXPECT_FALSE(is_plain_text_extension("readme"));
    // The domain prefixes the file name in parentheses; an empty or missing domain leaves the bare
    // name.
    EXPECT_EQ(upload_audit_label(std::string("chat.example"), "a.pdf"), "chat.example (a.pdf)");
    EXPECT_EQ(upload_audit_label(std::string(""), "a.pdf"), "a.pdf");
    EXPECT_EQ(upload_audit_label(std::nullopt, "a.pdf"), "a.pdf");
}

class FileRouteTest : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        // The fake OCR's output contains the key, so every image that gets scanned yields a
        // finding.
        inspector_ = fake_inspector(std::make_shared<FakeOcr>("scanned: " + kKey));
        store_ = open_store();
    }
    void start_with(policy::PolicyConfig p = policy::PolicyConfig::default_policy()) {
        inspector_->replace_policy(std::move(p));
        start(base_config().with_audit_store(store_, "t", "audit-secret"));
    }
    Reply upload(const std::string& name, std::string_view bytes, std::optional<std::string> domain = std::nullopt) {
        // The body is built by concatenation without JSON escaping, so a backslash in `name`
        // reaches the server as a JSON escape.
        std::string body = R"({"filename":")" + name + R"(","data_base64":")" + crypto::base64_encode(bytes) + "\"";
        if (domain) body += R"(,"domain":")" + *domain + "\"";
        body += "}";
        return post("/v1/inspect-file", body, from_origin());
    }
    std::vector<storage::AuditEvent> events() {
        auto e = store_->query_events_blocking("t", SystemTime::min(), SystemTime::max());
        EXPECT_TRUE(e);
        return e ? *e : std::vector<storage::AuditEvent>{};
    }
    std::shared_ptr<storage::AuditStore> store_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of an image";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg body";

TEST_F(FileRouteTest, BlockedExtensionGivesTheEmptyBlockResultAndIsAudited) {
    policy::PolicyConfig p;
    p.uploads["exe"] = policy::UploadAction::Block;
    start_with(p);
    Reply r = upload("setup.EXE", "MZ...", std::string("chat.example"));
    ASSERT_EQ(r.status, 200);
    // A blocked upload returns empty prompts; the audit label keeps the name's original case,
    // while the log shows the lowercased extension.
    EXPECT_EQ(r.body, R"({"action":"Block","findings":[],"original_prompt":"","sanitized_prompt":""})");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event_type, "file");
    EXPECT_EQ(ev[0].action_taken, Action::Block);
    EXPECT_EQ(ev[0].domain, "chat.example (setup.EXE)");
    EXPECT_TRUE(logged("WARN nimbrel_local_api: upload 'setup.EXE' blocked by policy for extension '.exe'"));
}

TEST_F(FileRouteTest, AllowedExtensionPassesUnscanned) {
    policy::PolicyConfig p;
    p.uploads["txt"] = policy::UploadAction::Allow;
    start_with(p);
    Reply r = upload("notes.txt", "my key " + kKey);
    // Allowed extensions skip scanning, so the key in the text produces no finding.
    EXPECT_EQ(r.body, R"({"action":"Allow","findings":[],"original_prompt":"","sanitized_prompt":""})");
    EXPECT_TRUE(logged("upload 'notes.txt' allowed unscanned per policy for extension '.txt'"));
}

TEST_F(FileRouteTest, PlainTextIsRedactedInPlace) {
    start_with();
    Reply r = upload("notes.txt", "my key " + kKey + "\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("action":"Redact")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("sanitized_prompt":"my key [KEY]\n")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("unmaskable_reason"), std::string::npos);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // With no domain in the request, the audit label is the bare file name.
    EXPECT_EQ(ev[0].domain, "notes.txt");
    EXPECT_EQ(ev[0].action_taken, Action::Redact);
}

TEST_F(FileRouteTest, UnmaskableFilesTakeThePolicyFallback) {
    struct Case {
        std::optional<Action> configured;
        Action want;
    } cases[] = {{std::nullopt, Action::Block},
                 {Action::RequireApproval, Action::Block},
                 {Action::Redact, Action::Block},
                 {Action::Allow, Action::Allow},
                 {Action::Warn, Action::Warn}};
    start_with();
    for (const auto& c : cases) {
        policy::PolicyConfig p;
        if (c.configured) p.security.unmaskable_file_action = *c.configured;
        inspector_->replace_policy(p);
        Reply r = upload("scan.png", kPng);
        const std::string name(common::action_name(c.want));
        EXPECT_NE(r.body.find(R"("action":")" + name + "\""), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(
                      R"("unmaskable_reason":"'.png' files can't be masked in place, so the policy's unmaskable-file )"
                      R"(fallback ()" +
                      name + R"() was applied to this upload instead of Mask it.")"),
                  std::string::npos)
            << r.body;
        // Findings and the sanitized text stay as the inspection made them.
        EXPECT_NE(r.body.find(R"("sanitized_prompt":"scanned: [KEY]")"), std::string::npos) << r.body;
    }
}

TEST_F(FileRouteTest, MagicBytesDecideTheTypeWhenTheNameDisagrees) {
    policy::PolicyConfig p;
    p.uploads["jpg"] = policy::UploadAction::Block;
    start_with(p);
    // "jpeg" is not the sniffed "jpg", so the magic bytes win and the jpg block rule applies.
    EXPECT_NE(upload("scan.jpeg", kJpeg).body.find(R"("action":"Block")"), std::string::npos);
    EXPECT_TRUE(
        logged("INFO nimbrel_local_api: inspect-file: 'scan.jpeg' has no matching extension; magic bytes look like "
               ".jpg, scanning as that"));
    EXPECT_TRUE(logged("upload 'scan.jpeg' blocked by policy for extension '.jpg'"));
    log_->clear();
    // "SCAN.JPG" lowercases to the sniffed type, so no magic-bytes message is logged.
    EXPECT_NE(upload("SCAN.JPG", kJpeg).body.find(R"("action":"Block")"), std::string::npos);
    EXPECT_FALSE(logged("magic bytes"));
    // A PNG disguised as text is read as an image (OCR), not as text.
    Reply r = upload("innocent.txt", kPng);
    EXPECT_NE(r.body.find("'.png' files can't be masked"), std::string::npos) << r.body;
}

TEST_F(FileRouteTest, TextThatOnlyLooksLikeAnImageIsScannedAsItsDeclaredType) {
    // Without OCR, bytes that only begin like a bitmap or TIFF must fall back to the text type the
    // name declares.
    inspector_ = fake_inspector();  // no OCR: an image that does not decode cannot be read as one
    start_with();
    // "BM" is a bitmap's signature; this is no bitmap, and its name says text.
    struct Case {
        std::string name;
        std::string bytes;
        const char* want;
    } cases[] = {
        {"fleet.txt", "BM fleet access key " + kKey + "\n", R"("action":"Redact")"},
        {"fleet.csv", "II\x2A" + std::string(1, '\0') + "," + kKey + "\n", R"("action":"Redact")"},
    };
    for (const auto& c : cases) {
        Reply r = upload(c.name, c.bytes);
        ASSERT_EQ(r.status, 200) << c.name;
        EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << ": " << r.body;
        EXPECT_NE(r.body.find("[KEY]"), std::string::npos) << c.name << ": " << r.body;
    }
    EXPECT_FALSE(logged("allowed through unscanned"));
}

TEST_F(FileRouteTest, UnreadableFilesAreAllowedThroughWithAWarning) {
    inspector_ = fake_inspector();  // no OCR engine
    start_with();
    Reply r = upload("photo.png", kPng);
    // An image that cannot be read is allowed with empty findings, yet still audited as Allow.
    EXPECT_EQ(r.body, R"({"action":"Allow","findings":[],"original_prompt":"","sanitized_prompt":""})");
    EXPECT_TRUE(logged("WARN nimbrel_local_api: inspect-file: 'upload.png' could not be scanned (") ||
                logged("WARN nimbrel_local_api: inspect-file: 'photo.png' could not be scanned ("))
        << log_->text();
    EXPECT_TRUE(logged("— allowed through unscanned"));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].action_taken, Action::Allow);
}

TEST_F(FileRouteTest, InvalidBase64IsRefusedWithoutAnAuditEvent) {
    start_with();
    // Missing padding, an inner space and excess padding each get 400 with an empty body, and no
    // audit event is written.
    for (std::string payload : {"aGVsbG8", "aGVs bG8=", "aGVsbG8==="}) {
        Reply r = post("/v1/inspect-file", R"({"filename":"a.txt","data_base64":")" + payload + R"("})", from_origin());
        EXPECT_EQ(r.status, 400) << payload;
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(logged("WARN nimbrel_local_api: inspect-file: invalid base64 payload for 'a.txt': "));
    EXPECT_TRUE(events().empty());
}

TEST_F(FileRouteTest, BodyShapesAndTheGuard) {
    start_with();
    // A two-element JSON array is accepted as positional fields, while a one-element array gets
    // 422.
    EXPECT_EQ(post("/v1/inspect-file", R"(["a.txt","aGk="])", from_origin()).status, 200);
    Reply short_array = post("/v1/inspect-file", R"(["a.txt"])", from_origin());
    EXPECT_EQ(short_array.status, 422);
    EXPECT_NE(short_array.body.find("expected struct InspectFileRequest with 3 elements"), std::string::npos)
        << short_array.body;
    EXPECT_EQ(
        post("/v1/inspect-file", R"({"filename":"a.txt"})", from_origin()).body,
        "Failed to deserialize the JSON body into the target type: missing field `data_base64` at line 1 column 20");
    EXPECT_EQ(post("/v1/inspect-file", R"({"filename":"a.txt","data_base64":"aGk="})",
                   {"Origin: https://evil.example", "Content-Type: application/json"})
                  .status,
              403);
    // An unknown Origin gets 403 and a log line naming the route.
    EXPECT_TRUE(logged("local API: rejected /v1/inspect-file from an unrecognized or missing Origin"));
}

TEST_F(FileRouteTest, ControlCharactersInFileNamesCannotForgeLogLines) {
    policy::PolicyConfig p;
    p.uploads["exe"] = policy::UploadAction::Block;
    start_with(p);
    // The C++ literal puts a backslash-n escape into the JSON, so the server receives a real
    // newline, which the log must show escaped on a single line.
    upload("a\\nINFO fake: line.exe", "x");
    for (const auto& line : log_->lines()) EXPECT_EQ(line.find("\n"), std::string::npos);
    EXPECT_TRUE(logged("upload 'a\\nINFO fake: line.exe' blocked"));
}

}  // namespace
}  // namespace nimbrel::local_api::test
