// exFAT behind the file-system interface: the geometry from its boot sector, the active FAT and
// the allocation bitmap that its root directory names. The byte layout itself is in ExFat.cpp.
#include "filesystems/exfat/ExFatFileSystem.h"

#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFat.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vellimar {

namespace {

// The root directory is searched for the bitmap entry in at most this many bytes.
constexpr std::int64_t MaxRootSearchBytes = 2 * 1024 * 1024;

// Reads the listed clusters into `out` as ReadClusters does, but around the sectors that fail, so
// that a bad sector costs only its own bytes (left zero). The number of sectors read.
std::int64_t ReadClustersAround(Volume& volume, const ClusterList& clusters, std::uint8_t* out)
{
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (volume.ReadClusters(clusters, out))
        return static_cast<std::int64_t>(clusters.size()) * g.SectorsPerCluster;
    std::int64_t read = 0;
    std::vector<SectorSpan> unread;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const std::int64_t sector = volume.ClusterToSector(clusters[i]);
        std::uint8_t* at = out + static_cast<std::int64_t>(i) * clusterBytes;
        if (sector < 0) {
            std::memset(at, 0, static_cast<std::size_t>(clusterBytes));
            continue;
        }
        read += g.SectorsPerCluster;
        if (!volume.ReadAround(static_cast<std::uint64_t>(sector), at, clusterBytes, &unread))
            for (const SectorSpan& u : unread)
                read -= static_cast<std::int64_t>(u.Count);
    }
    return read;
}

class ExFatFileSystem final : public FileSystem {
public:
    bool ReadGeometry(Volume& volume) const override;
    bool LoadTables(Volume& volume) const override;
    bool LoadBitmap(Volume& volume) const;
    std::int64_t TableEntryCount(const Volume& volume) const override { return volume.TableBytes() / 4; }
    FatEntry EntryOf(const Volume& volume, std::int64_t cluster) const override;
    bool MarksFree(const Volume& volume, std::int64_t cluster) const override
    {
        return !exfat::BitmapMarksUsed(volume.AllocationBitmap, volume.ExFatClusterCount, cluster);
    }
    std::unique_ptr<FolderTree> OpenTree(Volume& volume) const override { return MakeExFatTree(volume); }
};

bool ExFatFileSystem::ReadGeometry(Volume& volume) const
{
    VolumeGeometry& g = volume.Geometry;
    // The boot sector's first 512 bytes name the sector size; sector 0 is read in the first size the
    // device answers (a card reader of 4096-byte sectors reads nothing smaller).
    g.TotalSectors = 0;
    std::vector<std::uint8_t> sector;
    bool read = false;
    for (int i = 1; !read && volume.SectorSizeCandidate(i) > 0; ++i) {
        g.SectorSize = volume.SectorSizeCandidate(i);
        sector.assign(static_cast<std::size_t>(g.SectorSize), 0);
        read = volume.ReadSectors(0, sector.data(), g.SectorSize);
    }
    exfat::BootSector boot;
    if (!read || !exfat::ParseBootSector(sector.data(), sector.size(), boot)) {
        g.SectorSize = 0;
        return false;
    }
    g.SectorSize = boot.SectorBytes();
    g.SectorsPerCluster = boot.SectorsPerCluster();
    g.TotalSectors = boot.VolumeLength;
    g.ReservedSectors = boot.FatOffset + boot.ActiveFat * boot.FatLength; // where the active FAT starts
    g.FatCount = boot.NumberOfFats;
    g.SectorsPerFat = boot.FatLength;
    // Only the entries of existing clusters are loaded, whatever FatLength claims.
    const std::int64_t entryBytes = (boot.ClusterCount + 2) * 4;
    g.FatBytes = (entryBytes + g.SectorSize - 1) / g.SectorSize * g.SectorSize;
    g.FirstRootSector = boot.ClusterHeapOffset; // cluster 2 starts the heap
    g.RootDirSectors = 0;
    g.RootCluster = boot.RootCluster;
    // The highest cluster number, as ClusterCount is used everywhere ("cluster <= ClusterCount").
    g.ClusterCount = boot.ClusterCount + 1;
    volume.ExFatClusterCount = boot.ClusterCount;
    volume.ActiveFat = boot.ActiveFat;
    return g.FatBytes <= MaxFatBytes;
}

bool ExFatFileSystem::LoadTables(Volume& volume) const
{
    const VolumeGeometry& g = volume.Geometry;
    if (g.FatBytes <= 0 || g.FatBytes > MaxFatBytes || volume.ExFatClusterCount <= 0 || !volume.Device() || !volume.TableFitsOnMedium())
        return false;
    // The FAT lies on the medium, four bytes for every cluster: the bitmap (a bit for every
    // cluster) sized below is bounded by the card's own size. With two FATs, the one not in use
    // gives what the active one cannot.
    TableLayout layout;
    layout.CopyStarts.push_back(g.ReservedSectors);
    if (g.FatCount == 2)
        layout.CopyStarts.push_back(volume.ActiveFat == 0 ? g.ReservedSectors + g.SectorsPerFat
                                                          : g.ReservedSectors - g.SectorsPerFat);
    layout.Bytes = g.FatBytes;
    layout.SectorSize = g.SectorSize;
    if (!volume.LoadTable(layout, true))
        return false;
    return LoadBitmap(volume);
}

bool ExFatFileSystem::LoadBitmap(Volume& volume) const
{
    // The root directory names the bitmap (entry 0x81; with two FATs, the one of the active FAT).
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    ClusterList root;
    volume.FollowChain(g.RootCluster, root);
    const auto rootClusters = static_cast<std::size_t>(std::max<std::int64_t>(1, MaxRootSearchBytes / clusterBytes));
    root.resize(std::min(root.size(), rootClusters));
    std::vector<std::uint8_t> dir(root.size() * static_cast<std::size_t>(clusterBytes));
    if (root.empty() || ReadClustersAround(volume, root, dir.data()) == 0)
        return false;
    const std::int64_t wanted = exfat::BitmapBytes(volume.ExFatClusterCount);
    for (std::size_t off = 0; off + exfat::DirEntryBytes <= dir.size(); off += exfat::DirEntryBytes) {
        const std::uint8_t* e = dir.data() + off;
        if (e[0] == exfat::EntryEndOfDirectory)
            break;
        if (e[0] != exfat::EntryAllocationBitmap || (e[exfat::BitmapEntryFlags] & 1) != volume.ActiveFat)
            continue;
        const std::uint64_t length = bytes::Le64(e + exfat::EntryDataLength);
        const std::int64_t first = bytes::Le32(e + exfat::EntryFirstCluster);
        if (length < static_cast<std::uint64_t>(wanted) || first < 2 || first > g.ClusterCount)
            continue;
        // The bitmap's clusters: along its chain where the FAT has one, else one run.
        const std::int64_t clusters = (wanted + clusterBytes - 1) / clusterBytes;
        ClusterList run;
        volume.FollowChain(first, run);
        if (static_cast<std::int64_t>(run.size()) < clusters) {
            run.clear();
            for (std::int64_t c = first; c < first + clusters; ++c)
                run.push_back(static_cast<std::uint32_t>(c));
        }
        run.resize(static_cast<std::size_t>(clusters));
        if (run.back() > g.ClusterCount || volume.ClusterToSector(run.back()) >= g.TotalSectors)
            continue;
        std::vector<std::uint8_t> bitmap;
        try {
            bitmap.resize(static_cast<std::size_t>(clusters * clusterBytes));
        } catch (const std::bad_alloc&) {
            return false;
        }
        // A range of the bitmap that cannot be read stays zero: its clusters are searched as free
        // by the deep scan, and none of them counts as overwritten for the quick scan.
        if (ReadClustersAround(volume, run, bitmap.data()) == 0)
            return false;
        bitmap.resize(static_cast<std::size_t>(wanted));
        volume.AllocationBitmap = std::move(bitmap);
        return true;
    }
    return false;
}

FatEntry ExFatFileSystem::EntryOf(const Volume& volume, std::int64_t cluster) const
{
    if (cluster < 0 || cluster >= TableEntryCount(volume))
        return {FatEntryKind::OutsideTable, 0};
    const std::uint8_t* p = volume.TableEntryBytes(4 * cluster, 4);
    if (!p)
        return {FatEntryKind::Unknown, 0};
    const std::uint32_t value = bytes::Le32(p);
    if (value == 0)
        return {FatEntryKind::Free, 0};
    if (value >= exfat::BadCluster) // a bad cluster ends a chain as well
        return {FatEntryKind::EndOfChain, 0};
    return {FatEntryKind::Next, value};
}

} // namespace

const FileSystem& ExFatFileSystemOf()
{
    static const ExFatFileSystem exFat;
    return exFat;
}

} // namespace vellimar
