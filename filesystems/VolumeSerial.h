// The serial number a formatter wrote into the volume's boot sector: with the geometry, what tells
// one card from another (the map a run keeps of a card is found by it).
#pragma once

#include "filesystems/Volume.h"

#include <cstddef>
#include <cstdint>

namespace vellimar {

// The serial of the boot sector boot[0, size) of a volume of `type` (FsFat12/16/32, FsExFat); 0
// when the sector is too short, carries no boot signature, or the type has none.
std::uint32_t BootSectorSerial(const std::uint8_t* boot, std::size_t size, std::uint8_t type);

// The serial of the opened volume's boot sector (the FAT32 backup where the volume was read from
// it); 0 when there is none to read.
std::uint32_t VolumeSerial(Volume& volume);

} // namespace vellimar
