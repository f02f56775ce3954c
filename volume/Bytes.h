// Little-endian fields of on-disk structures (boot sector, FAT, directory entries).
#pragma once

#include <cstdint>

namespace vellimar {

inline std::uint32_t ld16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }

inline std::uint32_t ld32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint64_t ld64(const std::uint8_t* p) { return std::uint64_t(ld32(p)) | std::uint64_t(ld32(p + 4)) << 32; }

} // namespace vellimar
