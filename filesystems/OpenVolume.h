// Opening a card for the scans: the one call the window, the companion and the tests make. It finds
// the file system, reads the geometry from the boot sector and loads the table, and tells why the
// card cannot be scanned when one of them fails; each caller words that cause in one place.
//
// A card is taken as people bring it: the volume itself, or an image of the whole card (or its disk
// device) with a partition table in front, MBR or GPT. Where the boot sector describes no volume,
// the volume is looked for (its backup copies, the usual starts, every sector of the first 64 MiB),
// then its geometry rebuilt from the FAT copies and the folders; where nothing is left, the medium
// can still be searched raw (OpenRawMedium).
#pragma once

#include "filesystems/BootSearch.h"
#include "filesystems/PartitionTable.h"
#include "filesystems/Volume.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

enum class OpenStatus {
    Opened,           // ready for the scans
    Unreadable,       // the device cannot be opened, or its first sector cannot be read
    NotFat,           // a file system of another kind (NTFS, ext4) and no FAT or exFAT
    NoFileSystem,     // no file system could be had: OpenRawMedium can still search it
    NoSuchPartition,  // the partition asked for is not one of the medium's FAT or exFAT ones
    BadBootSector,    // a boot sector that describes no volume the scans can read
    TableUnreadable,  // the FAT (exFAT: its FAT or the allocation bitmap) cannot be read
};

// A partition of the medium that holds (or once held) a FAT or exFAT volume.
struct CardPartition {
    int Number = 0;
    std::uint64_t FirstByte = 0;
    std::uint64_t Bytes = 0; // as its table gives it
};

struct OpenResult {
    OpenStatus Status = OpenStatus::Unreadable;
    // Unreadable: why the system cannot open the device, in its own words; empty when it opens but
    // its first sector cannot be read, or when the device was not opened from a path.
    std::string SystemError;
    // Byte offset of the volume on the medium (negative: it began before the medium's first byte,
    // which is lost).
    std::int64_t VolumeOffset = 0;
    BootSectorFound BootSector = BootSectorFound::SectorZero;
    // The medium's table, and its partitions that hold FAT or exFAT, in number order.
    TableKind Table = TableKind::None;
    std::vector<CardPartition> Partitions;
    int Partition = 0; // the partition opened; 0 when the volume is not one of a table
    // The volume's size as its boot sector (or table) gives it, and what of it the medium holds:
    // less on a truncated image, or a partition that runs past the medium's end.
    std::uint64_t VolumeBytes = 0;
    std::uint64_t BytesOnMedium = 0;
    bool TableLost = false; // rebuilt with no FAT copy left: every cluster is taken as free

    bool Opened() const { return Status == OpenStatus::Opened; }
    bool Truncated() const { return BytesOnMedium != 0 && BytesOnMedium < VolumeBytes; }
};

// Opens the volume on `drive` (DrivePath becomes `drive`): file system, geometry and table.
// `partition`: the number of the partition to open; 0 opens the medium's only volume, or the first
// of its FAT and exFAT partitions. On success Geometry.FileSystemType names the file system read;
// on NotFat it holds what was found (FsNtfs or 0).
OpenResult OpenVolume(Volume& volume, const std::string& drive, int partition = 0);

// After OpenVolume answered NoFileSystem: the part of the medium it looked at (the partition, or
// the whole medium), as FsRaw. False when its size is unknown or nothing can be read.
bool OpenRawMedium(Volume& volume, OpenResult& result);

// The FAT and exFAT partitions of `drive`'s table, without opening any (the window lists them).
std::vector<CardPartition> CardPartitions(Volume& volume, const std::string& drive);

} // namespace vellimar
