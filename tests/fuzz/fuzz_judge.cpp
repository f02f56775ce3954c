// The photo judgement over any bytes: a clean photo lies inside the bytes given, and its thumbnail
// is as large as its decode says. Photos whose frame claims more than 256 x 256 pixels are left
// to the whole-scan targets: decoding their rows, even at an eighth, would slow this one down to
// a few inputs a second.
#include "formats/jpeg/PhotoJudge.h"
#include "tests/fuzz/ClaimedPixels.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    if (fuzzing::ClaimedPixels(data, size) > 256 * 256)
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
