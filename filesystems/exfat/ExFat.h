// The byte layout of an exFAT volume: the boot sector, the allocation bitmap and the FAT.
// Pure functions over bytes; nothing here reads the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar::exfat {

// Boot-sector fields (byte offsets in sector 0).
constexpr std::size_t BS_FileSystemName = 3; // "EXFAT   "
constexpr std::size_t BS_VolumeLength = 72;  // 64 bits, in sectors
constexpr std::size_t BS_FatOffset = 80;
constexpr std::size_t BS_FatLength = 84;
constexpr std::size_t BS_ClusterHeapOffset = 88;
constexpr std::size_t BS_ClusterCount = 92;
constexpr std::size_t BS_FirstClusterOfRootDirectory = 96;
constexpr std::size_t BS_VolumeFlags = 106; // bit 0: the active FAT and bitmap (0 first, 1 second)
constexpr std::size_t BS_BytesPerSectorShift = 108;
constexpr std::size_t BS_SectorsPerClusterShift = 109;
constexpr std::size_t BS_NumberOfFats = 110;
constexpr std::size_t BootSectorBytes = 512;

// Largest cluster an exFAT volume may have.
constexpr std::int64_t MaxClusterBytes = std::int64_t{32} * 1024 * 1024;

// Highest cluster count the format allows (0xFFFFFFF5 is the largest valid cluster number + 1).
constexpr std::int64_t MaxClusterCount = 0xFFFFFFF5;

// FAT entries: 0xFFFFFFF7 marks a bad cluster, 0xFFFFFFFF the end of a chain.
constexpr std::uint32_t BadCluster = 0xFFFFFFF7;

// What the program needs of the boot sector, every region checked to lie inside the volume.
struct BootSector {
    int BytesPerSectorShift = 0;    // 9 .. 12
    int SectorsPerClusterShift = 0; // cluster at most 32 MiB
    std::int64_t VolumeLength = 0;  // sectors
    std::int64_t FatOffset = 0;     // sectors
    std::int64_t FatLength = 0;     // sectors
    std::int64_t ClusterHeapOffset = 0;
    std::int64_t ClusterCount = 0;  // clusters 2 .. ClusterCount + 1 exist
    std::int64_t RootCluster = 0;
    int NumberOfFats = 1;
    int ActiveFat = 0;              // 1 only when there are two

    std::int64_t SectorBytes() const { return std::int64_t{1} << BytesPerSectorShift; }
    std::int64_t SectorsPerCluster() const { return std::int64_t{1} << SectorsPerClusterShift; }
};

// True when the bytes carry the exFAT name ("EXFAT   " at byte 3), whatever else they hold.
bool HasExFatName(const std::uint8_t* bytes, std::size_t size);

// Reads and checks the boot sector: the name, the shifts in range, at least one cluster, the FAT
// large enough for every cluster and inside the volume, the cluster heap after the FAT and inside
// the volume, the root directory's cluster inside the heap. False when any check fails.
bool ParseBootSector(const std::uint8_t* bytes, std::size_t size, BootSector& out);

// Root-directory entries the volume layer reads.
constexpr std::size_t DirEntryBytes = 32;
constexpr std::uint8_t EntryEndOfDirectory = 0x00;
constexpr std::uint8_t EntryAllocationBitmap = 0x81;
constexpr std::size_t BitmapEntryFlags = 1;        // bit 0: which bitmap (0 first, 1 second)
constexpr std::size_t EntryFirstCluster = 20;
constexpr std::size_t EntryDataLength = 24;         // 64 bits

// Bytes the allocation bitmap of `clusterCount` clusters takes.
inline std::int64_t BitmapBytes(std::int64_t clusterCount) { return (clusterCount + 7) / 8; }

// Whether the bitmap marks `cluster` (2 .. clusterCount + 1) in use. Clusters outside the heap,
// or beyond a short bitmap, count as in use: nothing can be brought back from them.
bool BitmapMarksUsed(const std::vector<std::uint8_t>& bitmap, std::int64_t clusterCount, std::int64_t cluster);

} // namespace vellimar::exfat
