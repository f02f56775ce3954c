#pragma once

#include <cstdint>
#include <vector>

namespace vellimar {

// A decoded photo: 8-bit RGB, rows top to bottom, no padding.
struct Bitmap {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgb; // Width * Height * 3 bytes

    bool Empty() const { return Width <= 0 || Height <= 0; }
    void Clear() { Width = Height = 0; Rgb.clear(); Rgb.shrink_to_fit(); }
};

} // namespace vellimar
