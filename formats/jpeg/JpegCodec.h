// JPEG decoding and encoding over the IJG libjpeg API. Errors come back as false; the codec never
// ends the process.
#pragma once

#include "formats/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

class JudgeRoom;

class JpegCodec {
public:
    int Quality = 100;

    // Decodes a memory block into `out`. A truncated stream that still yields pixels counts as
    // decoded. `consumed`, when given, receives the number of input bytes the decoder used up to
    // the end of the image (the photo's length), or 0 when the stream ended early.
    // The decode takes its room in the judging budget first (JudgeBudget.h): where the photo's
    // need is more than the whole budget it is not decoded (false, TooLarge()). `keep`, when
    // given, receives the room of the decoded picture, to be held while the picture is used.
    bool DecodeMemory(const std::uint8_t* data, std::size_t size, Bitmap& out,
                      std::size_t* consumed = nullptr, JudgeRoom* keep = nullptr);

    // Compresses `image` at Quality into `out` (the scan saves it). On failure `out` is empty and
    // LastError() names the cause. `maxBytes`, when not 0, bounds the output: an encode that
    // would write more stops (false, TooLarge()).
    bool Encode(const Bitmap& image, std::vector<std::uint8_t>& out, std::size_t maxBytes = 0);

    const std::string& LastError() const { return lastError_; }
    // The last call failed on a bound: a decode's need beyond the budget, an encode beyond maxBytes.
    bool TooLarge() const { return tooLarge_; }

private:
    std::string lastError_;
    bool tooLarge_ = false;
};

} // namespace vellimar
