// What a photo's Exif segment tells of the camera and of the moment it was taken: the Make and the
// Orientation of IFD0, and from the Exif IFD the colour space and DateTimeOriginal with OffsetTimeOriginal and
// SubSecTimeOriginal; and where its thumbnail lies (IFD1). Read from the photo's first bytes; every offset is checked against them.
#pragma once

#include "formats/Bitmap.h"
#include "volume/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vellimar {

struct ExifFacts {
    std::string Make;                // as stored, trimmed; empty when absent
    // How the picture is to be turned to be seen upright: 1 as stored, 2 mirrored, 3 turned half
    // round, 4 flipped, 5 to 8 with rows and columns swapped (6: turn 90 degrees clockwise, 8: 90
    // degrees counter-clockwise); 0 when absent or out of range.
    int Orientation = 0;
    int ColorSpace = 0;              // 1 sRGB, 0xFFFF uncalibrated (the optional space); 0 when absent
    std::optional<Timestamp> Taken;  // DateTimeOriginal, with its UTC offset where the photo gives one
    // The thumbnail IFD1 points to (JPEGInterchangeFormat and its length): where it lies in the
    // data and how long it is; 0 and 0 when there is none inside the Exif segment.
    std::size_t ThumbnailAt = 0;
    std::size_t ThumbnailSize = 0;
};

// The facts of the first Exif APP1 segment among the segments in front of the scan data of the JPEG
// in data[0, size). Whatever is missing, cut off or malformed is left empty.
ExifFacts ReadExif(const std::uint8_t* data, std::size_t size);

// Turns `picture` as Exif `orientation` says, so that it shows upright; nothing for 0 and 1. Throws
// std::bad_alloc when there is no memory for the turned picture (`picture` is then as it was).
void ApplyOrientation(Bitmap& picture, int orientation);

} // namespace vellimar
