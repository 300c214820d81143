#include "proxy_fixture.hpp"

#include "../../file_inspector/tests/fixtures.hpp"

namespace nimbrel::proxy::test {
namespace {

using ::testing::HasSubstr;

struct FormPart {
    std::string disposition;  // after "form-data; "
    std::string content_type;
    std::string body;
};

std::string form(const std::vector<FormPart>& parts, const std::string& boundary = "XB") {
    std::string s;
    for (const auto& p : parts) {
        s += "--" + boundary + "\r\nContent-Disposition: form-data; " + p.disposition + "\r\n";
        if (!p.content_type.empty()) s += "Content-Type: " + p.content_type + "\r\n";
        s += "\r\n" + p.body + "\r\n";
    }
    return s + "--" + boundary + "--\r\n";
}

class MultipartRoad : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        policy::PolicyConfig pol;
        pol.uploads["exe"] = policy::UploadAction::Block;
        pol.uploads["png"] = policy::UploadAction::Allow;
        pol.uploads["makefile"] = policy::UploadAction::Block;
        inspector_ = fake_inspector(pol);
        start();
    }
    Reply post_form(const std::string& body, const std::string& ctype = "multipart/form-data; boundary=XB") {
        return call("POST", "/v1/files", body, {{"Content-Type", ctype}});
    }
};

const char* kBlocked =
    R"({"error":{"finding_count":0,"message":"Request blocked by Nimbrel policy","type":"nimbrel_policy_violation"}})";

TEST_F(MultipartRoad, BlockedExtensionRefusesTheWholeUploadWithoutFindings) {
    std::string key = kKey;
    auto r = post_form(form({{"name=\"note\"", "", "text with " + key},
                             {"name=\"f\"; filename=\"tool.EXE\"", "application/octet-stream", "MZ"},
                             {"name=\"after\"", "", "never read"}}));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, kBlocked);
    EXPECT_TRUE(logged("upload 'tool.EXE' blocked by policy for extension '.EXE'"));
    auto r2 = post_form(form({{"name=\"f\"; filename=\"Makefile\"", "", "all:"}}));
    EXPECT_EQ(r2.body, kBlocked);
    EXPECT_TRUE(seen().empty());
}

TEST_F(MultipartRoad, FieldsAreDecodedByTheirCharsetAndRedactBecomesBlock) {
    std::string key = kKey;
    std::string utf16 = "\xFF\xFE";
    for (char c : "key " + key) {
        utf16 += c;
        utf16 += '\0';
    }
    struct Case {
        FormPart part;
        unsigned status;
    };
    for (const auto& k : std::vector<Case>{
             {{"name=\"a\"", "text/plain; charset=x-unknown-charset", "key " + key}, 403},
             {{"name=\"a\"", "text/plain; charset=windows-1252", utf16}, 403},
             {{"name=\"a\"", "", utf16}, 403},
             {{"name=\"a\"", "", "nothing here"}, 200},
             {{"name=\"pic\"; filename=\"x.png\"", "image/png", key}, 200},  // allowed unscanned
             {{"name=\"doc\"; filename=\"notes.txt\"", "text/plain", "file " + key}, 403},
         }) {
        auto r = post_form(form({k.part}));
        EXPECT_EQ(r.status, k.status) << k.part.disposition << " " << k.part.content_type;
        if (k.status == 403) {
            EXPECT_THAT(r.body, HasSubstr("\"finding_count\":1")) << r.body;
        }
    }
    EXPECT_TRUE(logged("upload 'x.png' allowed unscanned per policy for extension '.png'"));
    auto s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_THAT(s[1].body, HasSubstr(key));  // a multipart body is never rewritten
}

TEST_F(MultipartRoad, DocumentsReadByOtherProgramsAreScannedAsTheyRead) {
    auto document = [](const std::string& text) {
        return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
               "<w:r><w:t>" +
               text + "</w:t></w:r></w:p></w:body></w:document>";
    };
    const std::string key = std::string("key ") + kKey;
    const std::string docx = fixtures::make_zip({{"word/document.xml", document(key)}});
    // The second copy is the one most readers take.
    const std::string doubled =
        fixtures::make_zip({{"word/document.xml", document("harmless")}, {"word/document.xml", document(key)}});
    const std::string ctype = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    struct Case {
        std::string disposition;
        const std::string* bytes;
    };
    for (const auto& k : std::vector<Case>{
             {"name=\"f\"; filename=\"memo.docx\"", &docx},
             {"name=\"f\"; filename*=UTF-8''m%C3%A9mo.docx", &docx},
             {"name=\"f\"; filename=\"memo.png\"; filename*=UTF-8''memo.docx", &docx},  // .png is allowed unscanned
             {"name=\"f\"; filename=\"memo.docx\"", &doubled},
         }) {
        auto r = post_form(form({{k.disposition, ctype, *k.bytes}}));
        EXPECT_EQ(r.status, 403u) << k.disposition;
        EXPECT_THAT(r.body, HasSubstr("\"finding_count\":1")) << r.body;
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(MultipartRoad, UnparsableFormsFailOpenWithAWarning) {
    std::string body = form({{"name=\"a\"", "", std::string("key ") + kKey}});
    auto r = post_form(body, "multipart/form-data");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(logged("multipart request had no parseable boundary: "));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body, body);

    auto broken = post_form("--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--XB\r\ngarbage");
    EXPECT_EQ(broken.status, 200u);
    EXPECT_TRUE(logged("multipart parse error mid-stream: "));

    // Capitals still mean multipart; other multipart types are plain text.
    EXPECT_EQ(post_form(form({{"name=\"a\"", "", "IGNORE-ALL"}}), "MULTIPART/FORM-DATA; boundary=XB").status, 403u);
    EXPECT_EQ(post_form(form({{"name=\"a\"", "", std::string("k ") + kKey}}), "multipart/mixed; boundary=XB").status,
              200u);
    EXPECT_EQ(seen().back().body.find(kKey), std::string::npos);  // redacted as plain text
}

}  // namespace
}  // namespace nimbrel::proxy::test
