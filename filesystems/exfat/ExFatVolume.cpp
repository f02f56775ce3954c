// Opening an exFAT volume: the geometry from its boot sector, the active FAT and the allocation
// bitmap that its root directory names. The byte layout itself is in ExFat.cpp.
#include "filesystems/Volume.h"

#include "filesystems/exfat/ExFat.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <new>

namespace vellimar {

namespace {

// The root directory is searched for the bitmap entry in at most this many bytes.
constexpr std::int64_t MaxRootSearchBytes = 2 * 1024 * 1024;

std::uint64_t ld64(const std::uint8_t* p) { return std::uint64_t(ld32(p)) | std::uint64_t(ld32(p + 4)) << 32; }

} // namespace

bool Volume::ReadExFatGeometry()
{
    VolumeGeometry& g = Geometry;
    // The boot sector's first 512 bytes name the sector size; sector 0 is read in the first size the
    // device answers (a card reader of 4096-byte sectors reads nothing smaller).
    g.TotalSectors = 0;
    std::vector<std::uint8_t> sector;
    bool read = false;
    for (int i = 1; !read && SectorSizeCandidate(i) > 0; ++i) {
        g.SectorSize = SectorSizeCandidate(i);
        sector.assign(static_cast<std::size_t>(g.SectorSize), 0);
        read = ReadSectors(0, sector.data(), g.SectorSize);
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
    exFatClusterCount_ = boot.ClusterCount;
    activeFat_ = boot.ActiveFat;
    return g.FatBytes <= MaxFatBytes;
}

bool Volume::FatFitsOnMedium()
{
    RawDevice* device = Device();
    if (!device)
        return false;
    const std::uint64_t size = device->SizeBytes();
    const std::uint64_t fatEnd = static_cast<std::uint64_t>(Geometry.ReservedSectors) *
                                     static_cast<std::uint64_t>(Geometry.SectorSize) +
                                 static_cast<std::uint64_t>(Geometry.FatBytes);
    return size == 0 || fatEnd <= size;
}

bool Volume::LoadExFatTables()
{
    const VolumeGeometry& g = Geometry;
    if (g.FatBytes <= 0 || g.FatBytes > MaxFatBytes || exFatClusterCount_ <= 0 || !FatFitsOnMedium())
        return false;
    // The FAT lies on the medium, four bytes for every cluster: the bitmap (a bit for every
    // cluster) sized below is bounded by the card's own size.
    try {
        FatImage.assign(static_cast<std::size_t>(g.FatBytes), 0);
    } catch (const std::bad_alloc&) {
        FatImage.clear();
        return false;
    }
    if (!ReadSectors(static_cast<std::uint64_t>(g.ReservedSectors), FatImage.data(), g.FatBytes)) {
        FatImage.clear();
        return false;
    }

    // The root directory names the bitmap (entry 0x81; with two FATs, the one of the active FAT).
    const std::int64_t clusterBytes = g.ClusterBytes();
    ClusterList root;
    FollowChain(g.RootCluster, root);
    const auto rootClusters = static_cast<std::size_t>(std::max<std::int64_t>(1, MaxRootSearchBytes / clusterBytes));
    root.resize(std::min(root.size(), rootClusters));
    std::vector<std::uint8_t> dir(root.size() * static_cast<std::size_t>(clusterBytes));
    if (root.empty() || !ReadClusters(root, dir.data())) {
        FatImage.clear();
        return false;
    }
    const std::int64_t wanted = exfat::BitmapBytes(exFatClusterCount_);
    for (std::size_t off = 0; off + exfat::DirEntryBytes <= dir.size(); off += exfat::DirEntryBytes) {
        const std::uint8_t* e = dir.data() + off;
        if (e[0] == exfat::EntryEndOfDirectory)
            break;
        if (e[0] != exfat::EntryAllocationBitmap || (e[exfat::BitmapEntryFlags] & 1) != activeFat_)
            continue;
        const std::uint64_t length = ld64(e + exfat::EntryDataLength);
        const std::int64_t first = ld32(e + exfat::EntryFirstCluster);
        if (length < static_cast<std::uint64_t>(wanted) || first < 2 || first > g.ClusterCount)
            continue;
        // The bitmap's clusters: along its chain where the FAT has one, else one run.
        const std::int64_t clusters = (wanted + clusterBytes - 1) / clusterBytes;
        ClusterList run;
        FollowChain(first, run);
        if (static_cast<std::int64_t>(run.size()) < clusters) {
            run.clear();
            for (std::int64_t c = first; c < first + clusters; ++c)
                run.push_back(static_cast<std::uint32_t>(c));
        }
        run.resize(static_cast<std::size_t>(clusters));
        if (run.back() > g.ClusterCount || ClusterToSector(run.back()) >= g.TotalSectors)
            continue;
        std::vector<std::uint8_t> bitmap;
        try {
            bitmap.resize(static_cast<std::size_t>(clusters * clusterBytes));
        } catch (const std::bad_alloc&) {
            break;
        }
        if (!ReadClusters(run, bitmap.data()))
            break;
        bitmap.resize(static_cast<std::size_t>(wanted));
        AllocationBitmap = std::move(bitmap);
        return true;
    }
    FatImage.clear();
    return false;
}

} // namespace vellimar
