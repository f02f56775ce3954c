// FAT12, FAT16 and FAT32: the geometry from the boot sector (or FAT32's backup copy), the table and
// what its entries mean. The three differ in the width of an entry, its end marks and where the
// root directory lies; those differences stay in this folder.
#include "filesystems/fat/FatFileSystem.h"

#include "filesystems/Volume.h"
#include "filesystems/fat/FatLayout.h"

#include <algorithm>
#include <limits>
#include <new>

namespace vellimar {

namespace {

using namespace fat;

// FAT12 or FAT16, from the number of data clusters (the one rule for it: below 4085 is FAT12).
// `sectors` is the volume's size as the boot sector gives it.
std::uint8_t Fat12Or16(const VolumeGeometry& g, std::int64_t sectors, std::int64_t rootEntries)
{
    const std::int64_t rootSectors = (rootEntries * 32 + g.SectorSize - 1) / g.SectorSize;
    const std::int64_t dataSectors = sectors - g.FirstRootSector - rootSectors;
    const std::int64_t clusters = dataSectors > 0 ? dataSectors / g.SectorsPerCluster : 0;
    return clusters < 4085 ? FsFat12 : FsFat16;
}

bool FitsInt32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// Fills `g` from the boot sector `b` read at g.SectorSize bytes a sector; false when it cannot
// describe a volume.
bool GeometryFromBootSector(const std::uint8_t* b, VolumeGeometry& g)
{
    if (g.FileSystemType == FsFat12)
        g.FileSystemType = FsFat16; // decided again below, by cluster count
    const bool fat16 = g.FileSystemType == FsFat16;
    g.SectorsPerCluster = b[BPB_SecPerClus];
    g.ReservedSectors = bytes::Le16(b + BPB_RsvdSecCnt);
    g.FatCount = b[BPB_NumFATs];
    const std::int64_t rootEntries = bytes::Le16(b + BPB_RootEntCnt);
    g.SectorsPerFat = fat16 ? bytes::Le16(b + BPB_FATSz16) : bytes::Le32(b + BPB_FATSz32);
    g.TotalSectors = bytes::Le32(b + BPB_TotSec32);
    g.RootCluster = fat16 ? 0 : bytes::Le32(b + BPB_RootClus);

    if (g.SectorsPerCluster == 0)
        g.SectorsPerCluster = fat16 ? 2 * g.ReservedSectors : g.ReservedSectors;
    g.FirstRootSector = g.SectorsPerFat * g.FatCount + g.ReservedSectors;
    if (g.TotalSectors == 0)
        g.TotalSectors = g.SectorsPerFat * g.SectorSize * (fat16 ? 4 : 8) - g.FirstRootSector;
    g.FatBytes = g.SectorsPerFat * g.SectorSize;
    g.RootDirSectors = rootEntries * 32 / g.SectorSize;
    if (g.RootDirSectors == 0)
        g.RootDirSectors = g.SectorsPerCluster;

    // A boot sector that cannot describe a volume is refused rather than divided by zero or used
    // to size a read: no cluster size, a cluster larger than FAT ever uses (every buffer of the
    // scans is a fixed number of clusters), no clusters, or a FAT that does not lie inside the volume.
    if (g.SectorsPerCluster <= 0 || g.TotalSectors <= 0 || g.ClusterBytes() > MaxClusterBytes)
        return false;
    g.ClusterCount = g.TotalSectors / g.SectorsPerCluster;
    if (g.ClusterCount <= 0)
        return false;
    if (g.FatBytes > MaxFatBytes || !FitsInt32(g.FirstRootSector) ||
        g.ReservedSectors + g.SectorsPerFat > g.TotalSectors)
        return false;
    if (fat16) {
        // Small volumes give their size in the 16-bit field; FAT12 ones are read with it.
        const std::int64_t sectors16 = bytes::Le16(b + BPB_TotSec16);
        const std::int64_t sectors = bytes::Le32(b + BPB_TotSec32) != 0 ? g.TotalSectors : sectors16;
        g.FileSystemType = Fat12Or16(g, sectors, rootEntries);
        if (g.FileSystemType == FsFat12 && sectors16 != 0 && bytes::Le32(b + BPB_TotSec32) == 0) {
            g.TotalSectors = sectors16;
            g.ClusterCount = g.TotalSectors / g.SectorsPerCluster;
            if (g.ClusterCount <= 0 || g.ReservedSectors + g.SectorsPerFat > g.TotalSectors)
                return false;
        }
    }
    return true;
}

class FatFileSystem final : public FileSystem {
public:
    explicit FatFileSystem(std::uint8_t type) : type_(type) {}

    bool ReadGeometry(Volume& volume) const override;
    bool LoadTables(Volume& volume) const override;
    std::int64_t TableEntryCount(const Volume& volume) const override;
    FatEntry EntryOf(const Volume& volume, std::int64_t cluster) const override;
    bool MarksFree(const Volume& volume, std::int64_t cluster) const override;
    bool HasFixedRoot() const override { return type_ == FsFat12 || type_ == FsFat16; }
    std::unique_ptr<FolderTree> OpenTree(Volume& volume) const override { return MakeFatTree(volume); }

private:
    std::uint8_t type_;
};

bool FatFileSystem::ReadGeometry(Volume& volume) const
{
    VolumeGeometry& g = volume.Geometry;
    // The first size that reads is taken, unless a later one reads a boot sector that names that
    // very size: an image file reads at any size, and a card of 4096-byte sectors says so.
    std::vector<std::uint8_t> sector;
    std::vector<std::uint8_t> candidate;
    for (int i = 1; volume.SectorSizeCandidate(i) > 0; ++i) {
        const std::int64_t size = volume.SectorSizeCandidate(i);
        g.SectorSize = size;
        candidate.assign(static_cast<std::size_t>(size), 0);
        if (!volume.ReadSectors(0, candidate.data(), size))
            continue;
        const bool named = bytes::Le16(candidate.data() + BPB_BytsPerSec) == static_cast<std::uint32_t>(size);
        if (sector.empty() || named)
            sector.swap(candidate);
        if (named)
            break;
    }
    if (sector.empty())
        return false;
    g.SectorSize = static_cast<std::int64_t>(sector.size());
    const VolumeGeometry probed = g;
    if (GeometryFromBootSector(sector.data(), g))
        return true;
    if (g.FileSystemType != 32)
        return false;

    // Sector 0 is damaged: FAT32 keeps a copy of the boot sector, at the sector sector 0 names when
    // that field is still sound, else at sector 6. Its sector size is the one it names itself.
    std::int64_t backup = bytes::Le16(sector.data() + BPB_BkBootSec);
    if (backup <= 0 || backup >= 32)
        backup = DefaultBackupBootSector;
    for (int i = 1; volume.SectorSizeCandidate(i) > 0; ++i) {
        g = probed;
        g.SectorSize = volume.SectorSizeCandidate(i);
        g.TotalSectors = backup; // the bound ReadSectors checks, until the copy gives the real one
        sector.assign(static_cast<std::size_t>(g.SectorSize), 0);
        if (!volume.ReadSectors(static_cast<std::uint64_t>(backup), sector.data(), g.SectorSize) ||
            !LooksLikeBootSector(sector, g.SectorSize))
            continue;
        if (GeometryFromBootSector(sector.data(), g)) {
            volume.UsedBackupBootSector = true;
            return true;
        }
    }
    g = probed;
    g.SectorsPerCluster = 0;
    g.TotalSectors = 0;
    return false;
}

bool FatFileSystem::LoadTables(Volume& volume) const
{
    const VolumeGeometry& g = volume.Geometry;
    if (g.FatBytes <= 0 || g.FatBytes > MaxFatBytes || !volume.TableFitsOnMedium())
        return false;
    // Every copy of the table is read from: what the first cannot give, the next one may.
    TableLayout layout;
    for (std::int64_t k = 0; k < std::max<std::int64_t>(1, g.FatCount); ++k)
        layout.CopyStarts.push_back(g.ReservedSectors + k * g.SectorsPerFat);
    layout.Bytes = g.FatBytes;
    layout.SectorSize = g.SectorSize;
    layout.FreeBits = type_ == FsFat32;
    // FAT12 and FAT16 tables are small (at most 128 KiB): they are always held whole.
    return volume.LoadTable(layout, type_ == FsFat32);
}

std::int64_t FatFileSystem::TableEntryCount(const Volume& volume) const
{
    const std::int64_t bytes = volume.TableBytes();
    if (type_ == FsFat12)
        return bytes * 2 / 3; // two entries in three bytes
    return bytes / (type_ == FsFat16 ? 2 : 4);
}

FatEntry FatFileSystem::EntryOf(const Volume& volume, std::int64_t cluster) const
{
    if (cluster < 0 || cluster >= TableEntryCount(volume))
        return {FatEntryKind::OutsideTable, 0};
    std::uint32_t value;
    std::uint32_t endMark;
    if (type_ == FsFat12) {
        // Entry n takes the 12 bits at byte n * 1.5: the low ones of the pair for even n, the high
        // ones for odd n.
        const std::uint8_t* p = volume.TableEntryBytes(cluster + cluster / 2, 2);
        if (!p)
            return {FatEntryKind::Unknown, 0};
        const std::uint32_t pair = bytes::Le16(p);
        value = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        endMark = 0x0FF8;
    } else if (type_ == FsFat16) {
        const std::uint8_t* p = volume.TableEntryBytes(2 * cluster, 2);
        if (!p)
            return {FatEntryKind::Unknown, 0};
        value = bytes::Le16(p);
        endMark = 0xFFF8;
    } else {
        const std::uint8_t* p = volume.TableEntryBytes(4 * cluster, 4);
        if (!p)
            return {FatEntryKind::Unknown, 0};
        value = bytes::Le32(p) & 0x0FFFFFFF; // the top four bits are reserved
        endMark = 0x0FFFFFF8;
    }
    if (value == 0)
        return {FatEntryKind::Free, 0};
    if (value >= endMark)
        return {FatEntryKind::EndOfChain, 0};
    return {FatEntryKind::Next, value};
}

bool FatFileSystem::MarksFree(const Volume& volume, std::int64_t cluster) const
{
    // A table held as bits answers from its bit, set by the same meaning as below.
    if (volume.TableHasFreeBits())
        return cluster < 0 || cluster >= TableEntryCount(volume) || volume.TableFreeBit(cluster);
    // The one meaning of an entry decides: a FAT32 entry whose reserved top bits alone are set is
    // free for the chain walk and for the free-space search alike. An entry no copy of the table
    // gives is searched as free by the deep scan; the quick scan asks EntriesKnown first.
    const FatEntryKind kind = EntryOf(volume, cluster).Kind;
    return kind == FatEntryKind::Free || kind == FatEntryKind::OutsideTable || kind == FatEntryKind::Unknown;
}

} // namespace

const FileSystem& FatFileSystemOf(std::uint8_t type)
{
    static const FatFileSystem fat12(FsFat12);
    static const FatFileSystem fat16(FsFat16);
    static const FatFileSystem fat32(FsFat32);
    return type == FsFat12 ? fat12 : type == FsFat16 ? fat16 : fat32;
}

std::uint32_t BadClusterMark(std::uint8_t type)
{
    return type == FsFat12 ? 0x0FF7u : type == FsFat16 ? 0xFFF7u : 0x0FFFFFF7u;
}

} // namespace vellimar
