// Fujifilm RAW files: the header test, the end from the header's parts and the judgement of the
// preview over any bytes.
#include "formats/raf/Raf.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    const Format& raf = RafFormat();
    (void)raf.StartsHere(data, size);
    MemorySource source(data, size);
    const FileExtent open = raf.FindEnd(source, ~std::uint64_t{0}, false);
    if (open.Length > size)
        std::abort();
    Bitmap thumbnail;
    (void)raf.Judge(source, size, &thumbnail);
    return 0;
}
