// The entropy walk of the fragment join over any bytes: the header with its Huffman tables, the
// tables' codes, and the walk of the coded data. Whatever it finds lies inside the bytes given.
#include "formats/jpeg/Fragments.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar::fragments;
    const WalkResult r = WalkPhoto(data, size);
    if (r.At > size || (r.Status == WalkStatus::End && r.At < 4))
        std::abort();
    return 0;
}
