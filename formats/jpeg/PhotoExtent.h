// Where a camera photo's file ends. Past the main image's end-of-image marker a camera writes the
// images its MPF index lists after the first, and previews its Exif names (a maker note's, or
// IFD1's thumbnail where it lies outside the Exif segment), some after a gap of padding: the file
// ends with the furthest of them, and is whole only with each of them whole.
#pragma once

#include "formats/jpeg/JpegFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

struct NamedImages {
    // The JPEG streams the photo names that end past its main image, from the photo's first byte.
    std::vector<EmbeddedJpeg> Images;
    std::uint64_t End = 0; // the furthest byte one of them reaches; 0 when there is none
};

// The images the header segments of the photo in data[0, size) (Exif APP1, MPF APP2) name past
// its main image's end, `mainLength` bytes from its first byte. Every offset and length is read
// from those segments alone, and a stream that would end at or past `limit` (the most a photo's
// file may be, or the bytes a carve may still read) is left out: a far claim reads nothing.
NamedImages NamedImagesOf(const std::uint8_t* data, std::size_t size, std::size_t mainLength, std::uint64_t limit);

struct PhotoFile {
    std::size_t Length = 0; // whole: through the furthest named image; else the main image's end
    bool Whole = false;
    std::string Problem; // why not whole
};

// The file of the photo in data[0, size) whose main image judged clean through `mainLength`,
// the images it names followed within `limit`: whole with every one of them inside data and
// judged clean (a stream that starts inside the main image is no camera's).
PhotoFile PhotoFileOf(const std::uint8_t* data, std::size_t size, std::size_t mainLength, std::uint64_t limit);

} // namespace vellimar
