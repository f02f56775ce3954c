// JPEG decoding and encoding over the IJG libjpeg API. Errors come back as false; the codec never
// ends the process.
#pragma once

#include "formats/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

class JpegCodec {
public:
    int Quality = 100;

    // Decodes a memory block into `out`. A truncated stream that still yields pixels counts as
    // decoded. `consumed`, when given, receives the number of input bytes the decoder used up to
    // the end of the image (the photo's length), or 0 when the stream ended early.
    bool DecodeMemory(const std::uint8_t* data, std::size_t size, Bitmap& out,
                      std::size_t* consumed = nullptr);

    // Compresses `image` at Quality into `out` (the scan saves it). On failure `out` is empty and
    // LastError() names the cause.
    bool Encode(const Bitmap& image, std::vector<std::uint8_t>& out);

    const std::string& LastError() const { return lastError_; }

private:
    std::string lastError_;
};

} // namespace vellimar
