// Finding a volume whose boot sector is not where it should be: a card whose partition table was
// wiped, or whose sector 0 is damaged. Pure over the bytes the caller reads (ReadMedium, from the
// start of the area searched: the whole medium or one partition). Every field read from a candidate
// is checked before it places another read.
#pragma once

#include "filesystems/PartitionTable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar {

// How the boot sector that describes a volume was had.
enum class BootSectorFound {
    SectorZero,  // the volume's own first sector
    Fat32Backup, // FAT32's copy of it (sector 6 of the volume)
    ExFatBackup, // exFAT's backup boot region (sectors 12 to 23), its checksum sound
    Searched,    // a boot sector found where no partition table names a volume
    Rebuilt,     // none left: the geometry was rebuilt from the FAT copies and the folders
    None,        // no geometry at all: the medium is searched raw
};

struct FoundBoot {
    std::uint8_t Type = 0;  // FsFat16 (FAT12 or FAT16), FsFat32 or FsExFat; 0 when nothing was found
    std::int64_t Offset = 0; // byte of the area where the volume starts
    BootSectorFound How = BootSectorFound::None;
    // The boot sector to read in place of the volume's first bytes (a backup copy); empty when the
    // volume's own first sector serves.
    std::vector<std::uint8_t> BootSector;
};

// A FAT boot sector that describes a volume: jump, sector size, cluster size, reserved sectors,
// number of FATs, media byte, sizes and signature all plausible. Its FsFat16 or FsFat32, else 0.
std::uint8_t FatBootType(const std::uint8_t* sector, std::size_t size);

// The exFAT boot region of `sectorBytes`-byte sectors (12 sectors, `size` bytes at least): its boot
// sector parses and the checksum sector agrees with the 11 before it.
bool ExFatRegionSound(const std::uint8_t* region, std::size_t size, std::int64_t sectorBytes);

// The usual starts of a card's only volume: after the partition table of the common formatters.
std::vector<std::uint64_t> UsualVolumeStarts();

// Where the search looks sector by sector, from the area's start.
constexpr std::uint64_t SearchBytes = std::uint64_t{64} * 1024 * 1024;

// Looks for the volume of an area of `areaBytes` bytes (0: unknown) whose first sector is no usable
// boot sector: FAT32's backup boot sector and exFAT's backup region of a volume at the area's start;
// then boot sectors (or their backups) at `starts` and the usual starts; then at every 512 bytes of
// the first SearchBytes. A candidate away from the expected places counts only where the table it
// describes begins as a FAT does, so a stray copy is not taken for the volume.
FoundBoot SearchBootSector(const ReadMedium& read, std::uint64_t areaBytes, const std::vector<std::uint64_t>& starts);

} // namespace vellimar
