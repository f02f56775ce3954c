#include "filesystems/exfat/ExFat.h"

#include "volume/Bytes.h"

#include <cstring>

namespace vellimar::exfat {

namespace {

// Sector counts beyond this cannot be turned into byte offsets without overflow.
constexpr std::int64_t MaxSectors = std::int64_t{1} << 50;

} // namespace

bool HasExFatName(const std::uint8_t* bytes, std::size_t size)
{
    return size >= BS_FileSystemName + 8 && std::memcmp(bytes + BS_FileSystemName, "EXFAT   ", 8) == 0;
}

bool ParseBootSector(const std::uint8_t* b, std::size_t size, BootSector& out)
{
    if (size < BootSectorBytes || !HasExFatName(b, size))
        return false;
    BootSector s;
    s.BytesPerSectorShift = b[BS_BytesPerSectorShift];
    s.SectorsPerClusterShift = b[BS_SectorsPerClusterShift];
    if (s.BytesPerSectorShift < 9 || s.BytesPerSectorShift > 12)
        return false;
    if (s.BytesPerSectorShift + s.SectorsPerClusterShift > 25) // clusters of at most 32 MiB
        return false;
    s.NumberOfFats = b[BS_NumberOfFats];
    if (s.NumberOfFats != 1 && s.NumberOfFats != 2)
        return false;
    s.ActiveFat = s.NumberOfFats == 2 ? (b[BS_VolumeFlags] & 1) : 0;
    const std::uint64_t length = bytes::Le64(b + BS_VolumeLength);
    if (length == 0 || length > static_cast<std::uint64_t>(MaxSectors))
        return false;
    s.VolumeLength = static_cast<std::int64_t>(length);
    s.FatOffset = bytes::Le32(b + BS_FatOffset);
    s.FatLength = bytes::Le32(b + BS_FatLength);
    s.ClusterHeapOffset = bytes::Le32(b + BS_ClusterHeapOffset);
    s.ClusterCount = bytes::Le32(b + BS_ClusterCount);
    s.RootCluster = bytes::Le32(b + BS_FirstClusterOfRootDirectory);

    // The FAT after the boot region (24 sectors) and inside the volume, one entry for every cluster
    // and the two reserved ones.
    if (s.FatOffset < 24 || s.FatLength <= 0 || s.FatOffset + s.FatLength * s.NumberOfFats > s.VolumeLength)
        return false;
    if (s.ClusterCount < 1 || s.ClusterCount > MaxClusterCount)
        return false;
    if ((s.ClusterCount + 2) * 4 > s.FatLength * s.SectorBytes())
        return false;
    // The cluster heap after the FAT(s) and inside the volume.
    if (s.ClusterHeapOffset < s.FatOffset + s.FatLength * s.NumberOfFats)
        return false;
    if (s.ClusterHeapOffset + s.ClusterCount * s.SectorsPerCluster() > s.VolumeLength)
        return false;
    if (s.RootCluster < 2 || s.RootCluster > s.ClusterCount + 1)
        return false;
    out = s;
    return true;
}

bool BitmapMarksUsed(const std::vector<std::uint8_t>& bitmap, std::int64_t clusterCount, std::int64_t cluster)
{
    if (cluster < 2 || cluster > clusterCount + 1)
        return true;
    const std::int64_t bit = cluster - 2;
    const auto byte = static_cast<std::size_t>(bit / 8);
    if (byte >= bitmap.size())
        return true;
    return (bitmap[byte] >> (bit % 8) & 1) != 0;
}

} // namespace vellimar::exfat
