// The byte layout of a FAT boot sector: the fields the program reads, by offset in sector 0.
#pragma once

#include "volume/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar::fat {

constexpr std::size_t BPB_BytsPerSec = 11;
constexpr std::size_t BPB_SecPerClus = 13;
constexpr std::size_t BPB_RsvdSecCnt = 14;
constexpr std::size_t BPB_NumFATs = 16;
constexpr std::size_t BPB_RootEntCnt = 17;
constexpr std::size_t BPB_TotSec16 = 19;
constexpr std::size_t BPB_FATSz16 = 22;
constexpr std::size_t BPB_TotSec32 = 32;
constexpr std::size_t BPB_FATSz32 = 36;
constexpr std::size_t BPB_RootClus = 44;
constexpr std::size_t BPB_BkBootSec = 50;

// Where FAT32 keeps its copy of the boot sector when sector 0 does not say.
constexpr std::int64_t DefaultBackupBootSector = 6;

// A FAT32 backup boot sector read at `sectorSize`: it names that sector size and ends with the
// boot signature, so a sector of other data is not taken for one.
inline bool LooksLikeBootSector(const std::vector<std::uint8_t>& s, std::int64_t sectorSize)
{
    return s.size() >= 512 && bytes::Le16(s.data() + BPB_BytsPerSec) == static_cast<std::uint32_t>(sectorSize) &&
           s[510] == 0x55 && s[511] == 0xAA;
}

} // namespace vellimar::fat
