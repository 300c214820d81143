#include <fstream>

#include "proxy_fixture.hpp"

namespace nimbrel::proxy::test {
namespace {

using ::testing::HasSubstr;

std::string office_fixture(const std::string& file) {
    std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/libs/file_inspector/tests/fixtures/legacy/" + file,
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uploads in the binary office formats, scanned by the real detectors.
class LegacyOfficeUploads : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        inspector_ = std::make_shared<const inspector::Inspector>(inspector::Inspector::create(policy::PolicyConfig{}));
        start();
    }
    Reply upload(const std::string& file_name, const std::string& bytes) {
        const std::string boundary = "legacy-office-0c5e1f";
        std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nassistants\r\n--" +
            boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
        return call("POST", "/v1/files", body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    }
};

TEST_F(LegacyOfficeUploads, AnAccessKeyInsideIsBlocked) {
    // Each fixture holds AKIAIOSFODNN7EXAMPLE in its text or cells.
    for (auto file : {"legacy.doc", "legacy.xls", "legacy.ppt", "legacy.xlsb"}) {
        auto r = upload(std::string("Quarterly ") + file, office_fixture(file));
        EXPECT_EQ(r.status, 403u) << file << ": " << r.body;
        EXPECT_THAT(r.body, HasSubstr("nimbrel_policy_violation")) << file;
    }
    EXPECT_TRUE(seen().empty());
    // The same road lets a clean upload through.
    EXPECT_EQ(upload("clean.txt", "nothing secret").status, 200u);
    EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::proxy::test
