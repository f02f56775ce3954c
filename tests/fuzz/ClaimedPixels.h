// The pixels a JPEG's first frame header claims, for targets that leave large photos to the
// whole-scan targets (their decode or their grid of blocks would make each input take milliseconds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellimar::fuzzing {

// 0 when no frame header is found among the first segments.
inline std::uint64_t ClaimedPixels(const std::uint8_t* d, std::size_t size)
{
    std::size_t p = 2;
    for (int k = 0; k < 64 && p + 9 <= size && d[p] == 0xFF; ++k) {
        const std::uint8_t m = d[p + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return std::uint64_t{static_cast<std::uint32_t>(d[p + 5] << 8 | d[p + 6])} *
                   static_cast<std::uint32_t>(d[p + 7] << 8 | d[p + 8]);
        p += 2 + static_cast<std::size_t>(d[p + 2] << 8 | d[p + 3]);
    }
    return 0;
}

} // namespace vellimar::fuzzing
