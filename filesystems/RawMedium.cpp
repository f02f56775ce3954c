/*
 * Answers the file system questions from the device's size and sector size alone, with no table
 * behind them. ReadGeometry lays out the clusters, and the other methods give fixed answers that
 * need nothing loaded. One shared object serves all callers, as what varies is kept in the Volume.
 */
#include "filesystems/RawMedium.h"

#include "filesystems/Volume.h"

#include <algorithm>

namespace vellimar {

namespace {

class RawMedium final : public FileSystem {
public:
    bool ReadGeometry(Volume& volume) const override
    {
        VolumeGeometry& g = volume.Geometry;
        RawDevice* device = volume.Device();
        const std::uint64_t size = device ? device->SizeBytes() : 0;
        const std::uint32_t logical = device ? device->LogicalSectorSize() : 0;
        // A missing or unusual sector size falls back to 512.
        g.SectorSize = logical >= 512 && logical <= 4096 && logical % 512 == 0 ? logical : 512;
        g.SectorsPerCluster = 1;
        // A partial sector at the end is left out; a size of 0 makes the read fail.
        g.TotalSectors = std::min<std::int64_t>(static_cast<std::int64_t>(size / static_cast<std::uint64_t>(g.SectorSize)),
                                                MaxRawSectors);
        g.ReservedSectors = 0;
        g.FatCount = 0;
        g.SectorsPerFat = 0;
        g.FatBytes = 0;
        g.FirstRootSector = 0; // cluster 2 is sector 0
        g.RootDirSectors = 0;
        g.RootCluster = 0;
        // With 1000 sectors, clusters 2 to 1001 stand for sectors 0 to 999.
        g.ClusterCount = g.TotalSectors + 1; // the highest cluster number
        return g.TotalSectors > 0;
    }
    bool LoadTables(Volume& /*volume*/) const override { return true; }
    std::int64_t TableEntryCount(const Volume& /*volume*/) const override { return 0; }
    FatEntry EntryOf(const Volume& /*volume*/, std::int64_t /*cluster*/) const override { return {}; }
    bool MarksFree(const Volume& /*volume*/, std::int64_t /*cluster*/) const override { return true; }
    std::unique_ptr<FolderTree> OpenTree(Volume& /*volume*/) const override { return nullptr; }
};

} // namespace

const FileSystem& RawMediumOf()
{
    static const RawMedium raw;
    return raw;
}

} // namespace vellimar
