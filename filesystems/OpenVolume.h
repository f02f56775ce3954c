// Opening a card for the scans: the one call the window, the companion and the tests make. It finds
// the file system, reads the geometry from the boot sector and loads the table, and tells why the
// card cannot be scanned when one of them fails; each caller words that cause in one place.
#pragma once

#include "filesystems/Volume.h"

#include <cstdint>
#include <string>

namespace vellimar {

enum class OpenStatus {
    Opened,          // ready for the scans
    Unreadable,      // the device cannot be opened, or its first sector cannot be read
    NotFat,          // no FAT12/16/32 or exFAT on it (NTFS, or nothing known)
    BadBootSector,   // a boot sector that describes no volume the scans can read
    TableUnreadable, // the FAT (exFAT: its FAT or the allocation bitmap) cannot be read
};

// Where the boot sector that describes the volume was found.
enum class BootSectorFound {
    SectorZero,
    Fat32Backup, // sector 0 describes no volume; FAT32 keeps a copy of it
};

struct OpenResult {
    OpenStatus Status = OpenStatus::Unreadable;
    // Unreadable: why the system cannot open the device, in its own words; empty when it opens but
    // its first sector cannot be read, or when the device was not opened from a path.
    std::string SystemError;
    // Byte offset of the volume on the medium (the whole medium is the volume: 0).
    std::uint64_t VolumeOffset = 0;
    BootSectorFound BootSector = BootSectorFound::SectorZero;

    bool Opened() const { return Status == OpenStatus::Opened; }
};

// Opens the volume on `drive` (DrivePath becomes `drive`): file system, geometry and table. On
// success Geometry.FileSystemType names the file system read; on NotFat it holds what was found
// (FsNtfs or 0).
OpenResult OpenVolume(Volume& volume, const std::string& drive);

} // namespace vellimar
