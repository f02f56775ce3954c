// The geometry of a FAT card before it was formatted again (FormerGeometry.h).
#include "filesystems/fat/FormerGeometry.h"

#include "filesystems/Volume.h"
#include "filesystems/fat/DirEntry.h"

#include <algorithm>

namespace vellimar {

namespace {

// The search reads this much at a time.
constexpr std::int64_t WindowBytes = 1 << 20;

// Highest cluster count each table width holds.
std::int64_t MostClusters(std::uint8_t type)
{
    return type == FsFat12 ? 4084 : type == FsFat16 ? 65524 : 0x0FFFFFF5;
}

// Bytes a table of `entries` entries takes.
std::int64_t TableBytes(std::uint8_t type, std::int64_t entries)
{
    return type == FsFat12 ? (entries * 3 + 1) / 2 : entries * (type == FsFat16 ? 2 : 4);
}

} // namespace

bool FreshlyFormatted(Volume& volume)
{
    const VolumeGeometry& g = volume.Geometry;
    if (g.FileSystemType != FsFat12 && g.FileSystemType != FsFat16 && g.FileSystemType != FsFat32)
        return false;
    if (g.SectorSize <= 0 || g.ClusterBytes() <= 0)
        return false;
    // The root's clusters (FAT32) are the only ones in use.
    ClusterList root;
    std::vector<std::uint8_t> entries;
    if (volume.HasFixedRoot()) {
        const std::int64_t bytes = std::min<std::int64_t>(g.RootDirSectors * g.SectorSize, 65536 * 32);
        if (bytes <= 0)
            return false;
        entries.resize(static_cast<std::size_t>(bytes));
        if (!volume.ReadSectors(static_cast<std::uint64_t>(g.FirstRootSector), entries.data(), bytes))
            return false;
    } else {
        if (g.RootCluster < 2 || g.RootCluster > g.ClusterCount + 1)
            return false;
        volume.FollowChain(g.RootCluster, root);
        if (root.empty() || root.size() > 16)
            return false; // a format's root takes one cluster
        entries.resize(root.size() * static_cast<std::size_t>(g.ClusterBytes()));
        if (!volume.ReadClusters(root, entries.data()))
            return false;
    }
    for (std::size_t off = 0; off + DirEntrySize <= entries.size() && entries[off] != 0; off += DirEntrySize) {
        const std::uint8_t attr = entries[off + DIR_Attr];
        if (entries[off] == DeletedMark || attr == AttrLongName || (attr & AttrVolumeId) == 0)
            return false;
    }
    const std::int64_t last = std::min(g.ClusterCount + 1, volume.FatEntryCount() - 1);
    for (std::int64_t c = 2; c <= last; ++c)
        if (!volume.IsClusterFree(c) && std::find(root.begin(), root.end(), c) == root.end())
            return false;
    return true;
}

PinnedGeometry FormerGeometry(Volume& volume)
{
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t sector = g.SectorSize;
    if (sector < static_cast<std::int64_t>(DirEntrySize * 2) || WindowBytes % sector != 0)
        return {};
    const std::int64_t end = std::min(g.TotalSectors, volume.ClusterToSector(2) + FormattedSearchBytes / sector);
    std::vector<DotAt> dots;
    std::vector<std::uint8_t> window(static_cast<std::size_t>(WindowBytes));
    const std::int64_t perWindow = WindowBytes / sector;
    for (std::int64_t first = 1; first < end && dots.size() < MaxPinnedDots; first += perWindow) {
        const std::int64_t count = std::min(perWindow, end - first);
        if (!volume.ReadSectors(static_cast<std::uint64_t>(first), window.data(), count * sector))
            continue;
        for (std::int64_t k = 0; k < count && dots.size() < MaxPinnedDots; ++k) {
            FolderStart start;
            if (ReadFolderStart(window.data() + k * sector, static_cast<std::size_t>(sector), g.FileSystemType, start))
                dots.push_back({(first + k) * sector, start.Self});
        }
    }
    return PinFolderGeometry(dots, sector);
}

bool AdoptFormerGeometry(Volume& volume, const PinnedGeometry& old)
{
    VolumeGeometry g = volume.Geometry;
    if (old.Votes <= 0 || g.SectorSize <= 0 || old.ClusterBytes % g.SectorSize != 0 ||
        old.ClusterBytes > MaxClusterBytes || old.DataStart % g.SectorSize != 0)
        return false;
    const std::int64_t spc = old.ClusterBytes / g.SectorSize;
    const std::int64_t dataSector = old.DataStart / g.SectorSize;
    if (spc == g.SectorsPerCluster && dataSector == volume.ClusterToSector(2))
        return false; // the format kept the geometry
    if (dataSector <= 0 || dataSector + spc > g.TotalSectors)
        return false;
    g.SectorsPerCluster = spc;
    g.FirstRootSector = dataSector;
    g.RootDirSectors = 0; // the old root is read nowhere: the new one lies over it
    g.RootCluster = 2;
    g.ClusterCount = std::min((g.TotalSectors - dataSector) / spc, MostClusters(g.FileSystemType));
    g.FatBytes = TableBytes(g.FileSystemType, g.ClusterCount + 2);
    if (!volume.HoldFreeTable(g.FatBytes))
        return false;
    volume.Geometry = g;
    volume.FormerGeometry = true;
    return true;
}

} // namespace vellimar
