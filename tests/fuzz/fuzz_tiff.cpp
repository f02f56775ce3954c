// TIFF-based RAW files: the header test, the walk of every IFD, strip and tile, and the judgement
// over any bytes end in a verdict, within the bounds the walk sets.
#include "formats/tiff/Tiff.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    const Format& tiff = TiffFormat();
    (void)tiff.StartsHere(data, size);
    MemorySource source(data, size);
    const FileExtent open = tiff.FindEnd(source, ~std::uint64_t{0}, false);
    if (open.Length > size)
        std::abort(); // never more than the source holds
    (void)tiff.FindEnd(source, size, true);
    Bitmap thumbnail;
    (void)tiff.Judge(source, size, &thumbnail);
    return 0;
}
