// The Exif segment of a photo's first bytes: any bytes give facts whose moment, when there is one,
// is a real one, and nothing is read outside the input; the images its Exif and MPF index name past
// a main image end inside the bound they are followed within, past that main image.
#include "formats/jpeg/Exif.h"
#include "formats/jpeg/PhotoExtent.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vellimar::ExifFacts facts = vellimar::ReadExif(data, size);
    if (facts.Taken && !vellimar::IsValidTimestamp(*facts.Taken))
        std::abort();
    if (facts.Make.size() > size)
        std::abort();
    const std::size_t main = size / 2;
    const vellimar::NamedImages named = vellimar::NamedImagesOf(data, size, main, size);
    for (const vellimar::EmbeddedJpeg& image : named.Images)
        if (image.Length == 0 || image.Offset >= size || image.Length > size - image.Offset ||
            image.Offset + image.Length <= main || image.Offset + image.Length > named.End)
            std::abort();
    return 0;
}
