// The geometry of a FAT card before it was formatted again (FormerGeometry.h).
#include "filesystems/fat/FormerGeometry.h"

#include "filesystems/Volume.h"
#include "filesystems/FileSystem.h"
#include "filesystems/fat/DirEntry.h"
#include "filesystems/fat/EntryWalk.h"
#include "filesystems/fat/FatDirectory.h"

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

// The "." entries of folders met at every sector start from sector 1 to FormattedSearchBytes past
// the new data start (old folders need not lie on the new cluster boundaries).
std::vector<DotAt> FolderDots(Volume& volume)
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
    return dots;
}

// The volume's geometry `g` made the old one `old` pins: cluster 2 at its data start, of its size.
// False when `old` cannot be one of the volume.
bool FormerOf(const PinnedGeometry& old, VolumeGeometry& g)
{
    if (g.SectorSize <= 0 || old.ClusterBytes < g.SectorSize || old.ClusterBytes % g.SectorSize != 0 ||
        old.ClusterBytes > MaxClusterBytes || old.DataStart % g.SectorSize != 0)
        return false;
    const std::int64_t spc = old.ClusterBytes / g.SectorSize;
    const std::int64_t dataSector = old.DataStart / g.SectorSize;
    if (dataSector <= 0 || dataSector + spc > g.TotalSectors)
        return false;
    g.SectorsPerCluster = spc;
    g.FirstRootSector = dataSector;
    g.RootDirSectors = 0; // the old root is read nowhere: the new one lies over it
    g.RootCluster = 2;
    g.ClusterCount = std::min((g.TotalSectors - dataSector) / spc, MostClusters(g.FileSystemType));
    g.FatBytes = TableBytes(g.FileSystemType, g.ClusterCount + 2);
    return true;
}

// The files the entries of a folder's first cluster name (at most MostAsked), as a scan asks of them.
constexpr std::size_t MostAsked = 8;
std::vector<FoundFile> FirstFilesOf(const std::vector<std::uint8_t>& data, const VolumeGeometry& g)
{
    std::vector<FoundFile> files;
    WalkEntries(data, g.FileSystemType, [] { return true; }, [&](const ShortEntry& entry) {
        if (entry.IsDotOrEmpty() || entry.IsDirectory() || (entry.Attr & AttrVolumeId) != 0 || entry.Size <= 0 ||
            entry.FirstCluster < 2 || entry.FirstCluster > g.ClusterCount + 1)
            return true;
        files.push_back(FoundFileOf(entry));
        return files.size() < MostAsked;
    });
    return files;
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
    return PinFolderGeometry(FolderDots(volume), volume.Geometry.SectorSize);
}

PinnedGeometry PinLoneFolder(Volume& volume, TreeVisitor& visitor)
{
    const VolumeGeometry own = volume.Geometry;
    const std::int64_t sector = own.SectorSize;
    const std::vector<DotAt> dots = FolderDots(volume);
    if (dots.size() != 1 || sector <= 0)
        return {};
    const DotAt dot = dots[0];
    // The folder's first bytes, as far as the largest cluster goes: a smaller one's are their start.
    const std::int64_t have = std::min<std::int64_t>(MaxClusterBytes, (own.TotalSectors * sector - dot.Offset) / sector * sector);
    if (have < sector)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(have));
    if (!volume.ReadSectors(static_cast<std::uint64_t>(dot.Offset / sector), bytes.data(), have))
        return {};
    PinnedGeometry taken;
    int passed = 0;
    for (std::int64_t c = sector; c <= have; c *= 2) {
        const PinnedGeometry candidate{dot.Offset - (std::int64_t{dot.Cluster} - 2) * c, c, 1, 0};
        VolumeGeometry g = own;
        FolderStart start;
        if (candidate.DataStart <= 0 || !FormerOf(candidate, g) ||
            !IsFolderFirstCluster(bytes.data(), static_cast<std::size_t>(c), dot.Cluster, g.FileSystemType, g.ClusterCount, start))
            continue;
        const std::vector<FoundFile> files = FirstFilesOf({bytes.begin(), bytes.begin() + c}, g);
        // The header test reads where the candidate puts each file's first cluster.
        volume.Geometry = g;
        int started = 0;
        for (const FoundFile& file : files)
            started += visitor.StartsAtFirstCluster(file) ? 1 : 0;
        volume.Geometry = own;
        if (files.empty() || 2 * started <= static_cast<int>(files.size()))
            continue;
        ++passed;
        taken = candidate;
        taken.Votes = started;
    }
    // Two cluster sizes whose files both start as they should: neither is taken.
    return passed == 1 ? taken : PinnedGeometry{};
}

bool AdoptFormerGeometry(Volume& volume, const PinnedGeometry& old)
{
    VolumeGeometry g = volume.Geometry;
    if (old.Votes <= 0 || !FormerOf(old, g))
        return false;
    if (g.SectorsPerCluster == volume.Geometry.SectorsPerCluster && g.FirstRootSector == volume.ClusterToSector(2))
        return false; // the format kept the geometry
    if (!volume.HoldFreeTable(g.FatBytes))
        return false;
    volume.Geometry = g;
    volume.FormerGeometry = true;
    return true;
}

} // namespace vellimar
