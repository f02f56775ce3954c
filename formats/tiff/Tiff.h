// RAW photos laid out as TIFF (CR2, NEF, NRW, ARW, SR2, DNG, ORF, RW2, PEF, SRW): a header in
// either byte order (with the makers' variants of its magic number) and a tree of IFDs whose
// entries point at values, strips, tiles and previews elsewhere in the file.
//
// The file's end is the furthest byte any of those reaches: every IFD of the IFD0 chain, the Exif,
// GPS and interoperability IFDs, SubIFDs, a maker note's IFD where its layout is known, and every
// strip and tile. The walk is bounded: at most MaxIfds IFDs, MaxEntries entries in one, MaxValues
// offsets in one list, MaxWalkValues values read over the whole walk, and nothing at or past the
// limit the caller gives.
#pragma once

#include "formats/Format.h"
#include "formats/jpeg/JpegFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

const Format& TiffFormat();

namespace tiff {

constexpr int MaxIfds = 128;
constexpr std::uint32_t MaxEntries = 1024;
constexpr std::uint32_t MaxValues = 1U << 16;
// The values one walk reads, over all its IFDs: the bounds above multiply to billions, and a file
// that needs more than this is not judged whole (a camera's strips and tiles take a few thousand).
constexpr std::uint64_t MaxWalkValues = std::uint64_t{1} << 20;
// The most a RAW file may be (a 100-megapixel camera's uncompressed raw data is about 200 MB).
constexpr std::uint64_t MaxRawBytes = std::uint64_t{512} << 20;

struct Layout {
    bool Tiff = false;          // the header and IFD0 read as TIFF
    std::string Extension;      // from the header's variant, DNGVersion and the Make tag
    std::string Make;
    std::string Model;
    std::uint64_t End = 0;      // the furthest byte a structure or region of the file reaches
    bool Outside = false;       // a pointer lands at or past the limit (End then says only how far it was read)
    bool Truncated = false;     // a structure could not be read (the source ended)
    std::string Problem;        // the first fault found
    std::vector<EmbeddedJpeg> Previews;    // JPEG streams the file carries
    std::vector<EmbeddedJpeg> CodedStrips; // strips and tiles of raw data coded as JPEG streams
    // Previews a maker note names by its maker's own tags (Sony's, Minolta's, Pentax's), inside
    // the limit; a JPEG's file reaches to them, a RAW's judgement leaves them alone.
    std::vector<EmbeddedJpeg> MakerPreviews;
};

// Whether data[0, size) start with a TIFF header whose first IFD (when it lies inside) is sound.
bool StartsTiff(const std::uint8_t* data, std::size_t size);

// Walks the file at the source's byte 0, reading nothing at or past `limit`.
Layout ReadLayout(ByteSource& source, std::uint64_t limit);

// The JPEG streams an Exif segment's TIFF structure names (IFD1's thumbnail, a maker note's
// previews), as offsets from the structure's first byte: the IFDs are read from tiff[0, size)
// alone, and a stream that ends at or past `limit` is left out.
std::vector<EmbeddedJpeg> ExifPreviews(const std::uint8_t* tiff, std::size_t size, std::uint64_t limit);

} // namespace tiff
} // namespace vellimar
