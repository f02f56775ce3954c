// Integers of on-disk structures and files, read from byte spans in their byte order (never by
// casting a buffer): little-endian for the card's own structures (boot sector, FAT, directory
// entries, partition tables), big-endian where a file format says so. The 16- and 32-bit reads
// answer 32-bit values, so that products and shifts of fields never run in a narrower int.
#pragma once

#include <cstdint>

namespace vellimar::bytes {

inline std::uint32_t Le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
inline std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32; }

inline std::uint32_t Be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]}; }
inline std::uint32_t Be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
inline std::uint64_t Be64(const std::uint8_t* p) { return std::uint64_t{Be32(p)} << 32 | std::uint64_t{Be32(p + 4)}; }

} // namespace vellimar::bytes
