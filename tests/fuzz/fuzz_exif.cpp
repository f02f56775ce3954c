// The Exif segment of a photo's first bytes: any bytes give facts whose moment, when there is one,
// is a real one, and nothing is read outside the input.
#include "formats/jpeg/Exif.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vellimar::ExifFacts facts = vellimar::ReadExif(data, size);
    if (facts.Taken && !vellimar::IsValidTimestamp(*facts.Taken))
        std::abort();
    if (facts.Make.size() > size)
        std::abort();
    return 0;
}
