// The multipart/form-data parser shared by the gateway and the CONNECT
// relay. The input is a Content-Type value, a line feed, then the body;
// fields are decoded by their charset as the upload inspection does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/inspection/multipart.hpp"

namespace px = nimbrel::inspection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto boundary = px::multipart_boundary(input.substr(0, nl));
    if (!boundary) return 0;
    const std::string_view body = input.substr(nl + 1);
    px::MultipartReader reader(body, *boundary, px::MultipartLimits{64, 4096});
    for (int guard = 0; guard < 100; ++guard) {
        auto part = reader.next();
        if (!part || !*part) break;
        const px::MultipartPart& p = **part;
        // A part's bytes lie inside the body.
        if (!p.body.empty() &&
            (p.body.data() < body.data() || p.body.data() + p.body.size() > body.data() + body.size()))
            std::abort();
        if (p.filename) {
            (void)px::upload_extension(*p.filename);
            continue;
        }
        std::string label = "utf-8";
        if (p.content_type)
            if (auto mt = px::parse_media_type(*p.content_type))
                if (auto cs = mt->param("charset")) label = std::string(*cs);
        (void)px::decode_text(p.body, label);
    }
    return 0;
}
