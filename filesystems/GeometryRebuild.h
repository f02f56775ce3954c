// A FAT volume's geometry rebuilt when no boot sector of it survives, from what does: the FAT copies
// (their first entries give the media byte and the entry width, the distance between the two copies
// their size) and the folders' "." entries (each names its own cluster: two of them pin the cluster
// size and where cluster 2 begins). The result is a boot sector made to describe that geometry, to
// be read in place of the lost one. Pure over the bytes the caller reads.
#pragma once

#include "filesystems/BootSearch.h"

#include <cstdint>

namespace vellimar {

// How far the copies and the folders are looked for, from the area's start.
constexpr std::uint64_t RebuildSearchBytes = std::uint64_t{128} * 1024 * 1024;

struct RebuiltVolume {
    FoundBoot Boot;         // How is Rebuilt when a geometry was had; Type 0 when none
    bool TableLost = false; // no FAT copy was found: the table is not to be read, every cluster is free
};

// Rebuilds the geometry of a FAT volume in an area of `areaBytes` bytes (0: unknown) of 512-byte
// sectors. Boot.Offset may be negative: the volume began before the area (its first sectors are
// gone with the area's start).
RebuiltVolume RebuildGeometry(const ReadMedium& read, std::uint64_t areaBytes);

} // namespace vellimar
