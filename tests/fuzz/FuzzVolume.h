// Builds a small in-memory volume from fuzzer bytes. The input is a list of patches over a zeroed
// volume, each [offset: 4 bytes LE][length: 2 bytes LE][bytes], so that a seed made from a real
// card (mostly zeros) stays small and the fuzzer mutates structure rather than padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vellimar::fuzzing {

constexpr std::size_t FuzzVolumeBytes = 4 * 1024 * 1024;

inline std::vector<std::uint8_t> VolumeFromPatches(const std::uint8_t* data, std::size_t size,
                                                   std::size_t volumeBytes = FuzzVolumeBytes)
{
    std::vector<std::uint8_t> volume(volumeBytes, 0);
    std::size_t p = 0;
    while (p + 6 <= size) {
        const std::uint32_t offset = std::uint32_t(data[p]) | std::uint32_t(data[p + 1]) << 8 |
                                     std::uint32_t(data[p + 2]) << 16 | std::uint32_t(data[p + 3]) << 24;
        std::size_t length = std::size_t(data[p + 4]) | std::size_t(data[p + 5]) << 8;
        p += 6;
        if (length > size - p)
            length = size - p;
        const std::size_t at = offset % volumeBytes;
        const std::size_t n = length < volumeBytes - at ? length : volumeBytes - at;
        std::memcpy(volume.data() + at, data + p, n);
        p += length;
    }
    return volume;
}

// The inverse, for making seeds: the non-zero runs of a volume as patches.
inline std::vector<std::uint8_t> PatchesFromVolume(const std::vector<std::uint8_t>& volume)
{
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < volume.size()) {
        if (volume[i] == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        // A run ends after 16 zero bytes in a row or at 65535 bytes.
        std::size_t zeros = 0;
        while (j < volume.size() && j - i < 65535 && zeros < 16) {
            zeros = volume[j] == 0 ? zeros + 1 : 0;
            ++j;
        }
        const std::size_t len = j - i - zeros;
        const std::uint32_t off = static_cast<std::uint32_t>(i);
        const std::uint8_t header[6] = {std::uint8_t(off), std::uint8_t(off >> 8), std::uint8_t(off >> 16),
                                        std::uint8_t(off >> 24), std::uint8_t(len), std::uint8_t(len >> 8)};
        out.insert(out.end(), header, header + 6);
        out.insert(out.end(), volume.begin() + static_cast<std::ptrdiff_t>(i),
                   volume.begin() + static_cast<std::ptrdiff_t>(i + len));
        i = j;
    }
    return out;
}

} // namespace vellimar::fuzzing
