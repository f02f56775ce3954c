// Fujifilm's RAW file: a header of its own ("FUJIFILMCCD-RAW ", the camera's name) with the
// offsets and lengths of the preview JPEG, the metadata and the raw data (two of each for cameras
// with two sensors), all big-endian.
#pragma once

#include "formats/Format.h"
#include "formats/jpeg/JpegFormat.h"

#include <vector>

namespace vellimar {

const Format& RafFormat();

namespace raf {

constexpr std::uint64_t MaxRafBytes = std::uint64_t{512} << 20;

struct Layout {
    bool Raf = false;
    EmbeddedJpeg Preview;
    std::uint64_t End = 0; // the furthest byte a part reaches
    bool Outside = false;  // a part reaches past the bound
};

// Reads the header at data[0, size) (its first 148 bytes).
Layout ReadLayout(const std::uint8_t* data, std::size_t size, std::uint64_t limit);

} // namespace raf
} // namespace vellimar
