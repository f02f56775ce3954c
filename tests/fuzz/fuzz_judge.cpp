// The photo judgement over any bytes: a clean photo lies inside the bytes given, and its thumbnail
// is as large as its decode says. Photos whose frame claims more than 256 x 256 pixels are left
// to the whole-scan targets: decoding their rows, even at an eighth, would slow this one down to
// a few inputs a second.
#include "formats/jpeg/PhotoJudge.h"

#include <cstdlib>

namespace {

// The pixels the first frame header claims (0 when none is found among the first segments).
std::uint64_t ClaimedPixels(const std::uint8_t* d, std::size_t size)
{
    std::size_t p = 2;
    for (int k = 0; k < 64 && p + 9 <= size && d[p] == 0xFF; ++k) {
        const std::uint8_t m = d[p + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return std::uint64_t{static_cast<std::uint32_t>(d[p + 5] << 8 | d[p + 6])} *
                   static_cast<std::uint32_t>(d[p + 7] << 8 | d[p + 8]);
        p += 2 + static_cast<std::size_t>(d[p + 2] << 8 | d[p + 3]);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    if (ClaimedPixels(data, size) > 256 * 256)
        return 0;
    Bitmap thumb;
    const PhotoJudgement j = JudgePhoto(data, size, &thumb);
    if (j.Length > size || j.SoundBytes > size)
        std::abort();
    if (j.Verdict == PhotoVerdict::Clean && (j.Length == 0 || !j.ReachedEnd || j.Warnings != 0))
        std::abort();
    if (!thumb.Empty() && thumb.Rgb.size() != static_cast<std::size_t>(thumb.Width) * thumb.Height * 3)
        std::abort();
    return 0;
}
