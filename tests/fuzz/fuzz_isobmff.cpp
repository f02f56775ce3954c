// ISO media files (MP4, MOV, 3GP, CR3, HEIC): the box chain, the movie's sample tables and the
// picture's item locations over any bytes. HEIC pictures are not handed to the decoder here: the
// fuzzing is of this program's own reading of the boxes.
#include "formats/isobmff/Isobmff.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    const Format& media = IsobmffFormat();
    const bool starts = media.StartsHere(data, size);
    MemorySource source(data, size);
    const FileExtent open = media.FindEnd(source, ~std::uint64_t{0}, false);
    if (open.Length > size)
        std::abort();
    (void)media.FindEnd(source, size, true);
    if (starts && media.KindOf(data, size) != FileKind::Heic) {
        Bitmap thumbnail;
        (void)media.Judge(source, size, &thumbnail);
    }
    // The tables on their own, as if the input were a moov or meta box.
    std::uint64_t reach = 0;
    std::string problem;
    (void)isobmff::CheckMovie(data, size, size, reach, problem);
    (void)isobmff::CheckItems(data, size, size, problem);
    (void)isobmff::CheckCodedItems(data, size, source, size, problem);
    EmbeddedJpeg cover;
    if (isobmff::CoverPicture(data, size, cover) && (cover.Offset > size || cover.Length > size - cover.Offset))
        std::abort();
    // A picture's meta box where the chain has one, with its coded pictures' units walked.
    const isobmff::Chain chain = isobmff::WalkChain(source, size, false);
    if (const isobmff::Box* meta = chain.Find(isobmff::Fourcc("meta")); meta && meta->Size <= size - meta->Offset) {
        const std::uint8_t* box = data + meta->Offset;
        const auto boxSize = static_cast<std::size_t>(meta->Size);
        if (isobmff::CheckItems(box, boxSize, size, problem))
            (void)isobmff::CheckCodedItems(box, boxSize, source, size, problem);
        // What decoding its first items would draw (grids and overlays: their canvas and tiles).
        for (std::uint32_t id = 1; id <= 4; ++id)
            (void)isobmff::ItemPixels(box, boxSize, data, size, id);
    }
    return 0;
}
