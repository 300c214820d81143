// The image decoder in front of the OCR engine: any bytes give a picture of
// the size its header claims (within the pixel limit) or an error; nothing else.
#include <cstdint>
#include <cstdlib>

#include "nimbrel/ocr/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto img = nimbrel::ocr::decode_image({data, size}, 1u << 22);
    if (img && img->pixels.size() != static_cast<std::size_t>(img->width) * img->height * 3) std::abort();
    return 0;
}
