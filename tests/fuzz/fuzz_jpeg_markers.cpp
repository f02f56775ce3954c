// The JPEG marker walk and the header test over any bytes: every length and offset stays inside
// the bytes given.
#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/PhotoJudge.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    const JpegWalk walk = WalkJpeg(data, size);
    if (walk.Length > size || walk.SegmentsEnd > size ||
        (walk.Status == JpegWalkStatus::End && (walk.Length < 4 || walk.SegmentsEnd > walk.Length)))
        std::abort();
    // The header test at every offset of the first bytes, with clusters of a few sizes.
    for (std::size_t p = 0; p < size && p < 64; ++p)
        for (std::size_t cluster : {std::size_t{0}, std::size_t{16}, std::size_t{512}})
            (void)IsJpegHeader(data, size, p, cluster);
    return 0;
}
