/*
 * Reads a FAT16 or FAT32 volume straight from a device: it finds the file system type, derives the
 * layout from sector 0, keeps one FAT in memory and answers questions about clusters from it.
 * Geometry is the shared state. The type must be stored there before the layout is read, and the
 * layout must be known before the FAT is loaded, since each step sizes the next. Chain and
 * free-cluster queries then work on FatImage alone, while cluster data is fetched through
 * ReadSectors, which opens the device on first use.
 */
#include "Volume.h"

#include "Bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellimar {

namespace {

// Boot-sector fields (byte offsets in sector 0).
constexpr std::size_t BPB_SecPerClus = 13;
constexpr std::size_t BPB_RsvdSecCnt = 14;
constexpr std::size_t BPB_NumFATs = 16;
constexpr std::size_t BPB_RootEntCnt = 17;
constexpr std::size_t BPB_FATSz16 = 22;
constexpr std::size_t BPB_TotSec32 = 32;
constexpr std::size_t BPB_FATSz32 = 36;
constexpr std::size_t BPB_RootClus = 44;

// How many leading bytes of sector 0 the boot-sector fallback looks at: this covers the OEM name
// (NTFS), the FAT16 type label at 54 and the FAT32 type label at 82.
constexpr std::size_t FallbackTextBytes = 90;


// Negative values fail as well, not only those too large.
bool FitsInt32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

} // namespace

Volume::Volume() : Volume(DeviceOpener(OpenFileDevice)) {}

Volume::Volume(DeviceOpener opener) : opener_(std::move(opener)) {}

// A device given here stays in use whatever DrivePath says, until SetOpener replaces it.
Volume::Volume(std::shared_ptr<RawDevice> device) : device_(std::move(device)), fixedDevice_(true) {}

// The pointer stays owned by device_, so it must not be kept across CloseDevice, SetOpener or a
// change of DrivePath. Null means that no device could be had.
RawDevice* Volume::Device()
{
    if (fixedDevice_)
        return device_.get();
    // One attempt per drive: an opener that failed (a refused password) is not asked again for
    // every read, only after CloseDevice or for another drive.
    if (!deviceOpened_ || devicePath_ != DrivePath) {
        // A null result is remembered like a success, because deviceOpened_ is set either way.
        device_ = DrivePath.empty() || !opener_ ? nullptr : opener_(DrivePath);
        devicePath_ = DrivePath;
        deviceOpened_ = true;
    }
    return device_.get();
}

void Volume::SetOpener(DeviceOpener opener)
{
    opener_ = std::move(opener);
    // This must come before CloseDevice, which returns at once for a fixed device and would leave
    // the old one in place.
    fixedDevice_ = false;
    CloseDevice();
}

void Volume::CloseDevice()
{
    // A fixed device has no opener to bring it back, so it is kept.
    if (fixedDevice_)
        return;
    device_.reset();
    devicePath_.clear();
    deviceOpened_ = false;
}

// `count` is in bytes, although `sector` counts sectors; the buffer must hold that many bytes.
bool Volume::ReadSectors(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count)
{
    if (count < 0)
        return false;
    // Clearing comes before the checks, so a read they refuse leaves zeros instead of old
    // contents.
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    // A start sector equal to TotalSectors still reaches the device; only what lies beyond is refused.
    if (Geometry.TotalSectors < 0 || sector > static_cast<std::uint64_t>(Geometry.TotalSectors))
        return false;
    if (Geometry.SectorSize <= 0)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(Geometry.SectorSize);
    // The byte offset sector * size must fit 64 bits; a wrapped product would read from the wrong
    // place.
    if (sector > std::numeric_limits<std::uint64_t>::max() / size)
        return false;
    RawDevice* device = Device();
    if (!device || !device->ReadAt(sector * size, buffer, static_cast<std::size_t>(count))) {
        // Only a missing device or a failed device read is counted; requests refused by the checks
        // above are not.
        ++FailedReads;
        return false;
    }
    return true;
}

// Returns 16 for FAT16, 32 for FAT32, 64 for NTFS and 0 when nothing is recognised. The result is
// not stored in Geometry, but DrivePath keeps the new drive, so later reads go there.
std::uint8_t Volume::DetectFileSystem(const std::string& drive)
{
    if (drive.empty())
        return 0;
    DrivePath = drive;
    RawDevice* device = Device();
    const std::string name = device ? device->FileSystemName() : std::string();
    if (name == "FAT")
        return 16;
    if (name == "FAT32")
        return 32;
    if (name == "NTFS")
        return 64;

    // Not recognised by the probe: look for the type names near the start of sector 0. No sector
    // size is known yet, so try the sizes the geometry probe would, smallest first.
    const std::int64_t savedSize = Geometry.SectorSize;
    const std::int64_t savedTotal = Geometry.TotalSectors;
    std::vector<std::uint8_t> sector;
    bool read = false;
    for (int i = 1; i <= 8 && !read; ++i) {
        Geometry.SectorSize = 512 * i;
        // With a total of 0, ReadSectors lets sector 0 through and refuses every later one,
        // whatever an earlier volume left here.
        Geometry.TotalSectors = 0;
        sector.assign(static_cast<std::size_t>(Geometry.SectorSize), 0);
        read = ReadSectors(0, sector.data(), Geometry.SectorSize);
    }
    // The probing sizes were only borrowed for ReadSectors, so the caller's geometry is put back
    // whether or not a read succeeded.
    Geometry.SectorSize = savedSize;
    Geometry.TotalSectors = savedTotal;
    if (!read)
        return 0;
    // Bytes up to 30, such as zero padding, are dropped, so the search runs over the remaining
    // characters joined together.
    std::string text;
    for (std::size_t i = 0; i < FallbackTextBytes && i < sector.size(); ++i)
        if (sector[i] > 30)
            text.push_back(static_cast<char>(sector[i]));
    if (text.find("NTFS") != std::string::npos)
        return 64;
    // FAT32 has to be looked for before FAT, which is contained in it and would report 16.
    if (text.find("FAT32") != std::string::npos)
        return 32;
    if (text.find("FAT") != std::string::npos)
        return 16;
    return 0;
}

bool Volume::ReadVolumeGeometry()
{
    VolumeGeometry& g = Geometry;
    g.SectorsPerCluster = 0;
    // An old total must not decide whether sector 0 may be read; 0 allows exactly that sector.
    g.TotalSectors = 0;

    std::vector<std::uint8_t> sector;
    bool read = false;
    // Sizes from 512 to 4096 bytes are tried in steps of 512, and the first one the device accepts
    // stays as SectorSize. The size is not taken from the boot sector.
    for (int i = 1; i <= 8 && !read; ++i) {
        g.SectorSize = 512 * i;
        sector.assign(static_cast<std::size_t>(g.SectorSize), 0);
        read = ReadSectors(0, sector.data(), g.SectorSize);
    }
    if (!read)
        return false;

    const std::uint8_t* b = sector.data();
    // The type chooses which fields are read: 16 takes the 16-bit FAT size and has no root
    // cluster, anything else is read with the FAT32 layout.
    const bool fat16 = g.FileSystemType == 16;
    g.SectorsPerCluster = b[BPB_SecPerClus];
    g.ReservedSectors = ld16(b + BPB_RsvdSecCnt);
    g.FatCount = b[BPB_NumFATs];
    const std::int64_t rootEntries = ld16(b + BPB_RootEntCnt);
    g.SectorsPerFat = fat16 ? ld16(b + BPB_FATSz16) : ld32(b + BPB_FATSz32);
    g.TotalSectors = ld32(b + BPB_TotSec32);
    g.RootCluster = fat16 ? 0 : ld32(b + BPB_RootClus);

    if (g.SectorsPerCluster == 0)
        g.SectorsPerCluster = fat16 ? 2 * g.ReservedSectors : g.ReservedSectors;
    // The sector after the last FAT copy: the root directory on FAT16, cluster 2 on FAT32.
    g.FirstRootSector = g.SectorsPerFat * g.FatCount + g.ReservedSectors;
    if (g.TotalSectors == 0)
        g.TotalSectors = g.SectorsPerFat * g.SectorSize * (fat16 ? 4 : 8) - g.FirstRootSector;
    g.FatBytes = g.SectorsPerFat * g.SectorSize;
    // A directory entry takes 32 bytes, so 512 entries on 512-byte sectors give 32 sectors. FAT32
    // stores 0 entries and gets one cluster's worth below.
    g.RootDirSectors = rootEntries * 32 / g.SectorSize;
    if (g.RootDirSectors == 0)
        g.RootDirSectors = g.SectorsPerCluster;

    // A boot sector that cannot describe a volume is refused rather than divided by zero or used
    // to size a read: no cluster size, no clusters, or a FAT that does not lie inside the volume.
    if (g.SectorsPerCluster <= 0 || g.TotalSectors <= 0)
        return false;
    // All sectors are divided here, including the reserved and FAT sectors, so this is not the
    // exact number of data clusters.
    g.ClusterCount = g.TotalSectors / g.SectorsPerCluster;
    if (g.ClusterCount <= 0)
        return false;
    if (g.FatBytes > MaxFatBytes || !FitsInt32(g.FirstRootSector) ||
        g.ReservedSectors + g.SectorsPerFat > g.TotalSectors)
        return false;
    return true;
}

std::int64_t Volume::ClusterToSector(std::int64_t cluster) const
{
    const VolumeGeometry& g = Geometry;
    // Data clusters are numbered from 2. With 8 sectors per cluster and FirstRootSector 100,
    // cluster 5 starts at 3 * 8 + 100 = 124; on FAT16 a root directory of 32 sectors moves it to
    // 156.
    const std::int64_t base = (cluster - 2) * g.SectorsPerCluster + g.FirstRootSector;
    return g.FileSystemType == 16 ? base + g.RootDirSectors : base;
}

// Loads the first FAT, which starts right after the reserved sectors. On failure FatImage is left
// empty, so an earlier volume's table cannot be mistaken for this one's.
bool Volume::LoadFatImage()
{
    FatImage.clear();
    if (Geometry.FatBytes <= 0 || Geometry.FatBytes > MaxFatBytes)
        return false;
    // A FAT that reaches past the end of the medium comes from a boot sector that does not
    // describe this card; refuse it before allocating for it.
    if (RawDevice* device = Device()) {
        const std::uint64_t size = device->SizeBytes();
        const std::uint64_t fatEnd = static_cast<std::uint64_t>(Geometry.ReservedSectors) *
                                         static_cast<std::uint64_t>(Geometry.SectorSize) +
                                     static_cast<std::uint64_t>(Geometry.FatBytes);
        // A size of 0 is taken as unknown and skips this check.
        if (size != 0 && fatEnd > size)
            return false;
    }
    FatImage.assign(static_cast<std::size_t>(Geometry.FatBytes), 0);
    if (!ReadSectors(static_cast<std::uint64_t>(Geometry.ReservedSectors), FatImage.data(),
                     Geometry.FatBytes)) {
        FatImage.clear();
        return false;
    }
    return true;
}

// Entries 0 and 1 are included, so a cluster number serves directly as an index: 131072 bytes hold
// 65536 entries on FAT16 and 32768 on FAT32.
std::int64_t Volume::FatEntryCount() const
{
    const std::int64_t width = Geometry.FileSystemType == 16 ? 2 : 4;
    return static_cast<std::int64_t>(FatImage.size()) / width;
}

FatEntry Volume::EntryOf(std::int64_t cluster) const
{
    if (cluster < 0 || cluster >= FatEntryCount())
        return {FatEntryKind::OutsideTable, 0};
    const std::uint8_t* p = FatImage.data();
    std::uint32_t value;
    std::uint32_t endMark;
    if (Geometry.FileSystemType == 16) {
        value = ld16(p + 2 * cluster);
        endMark = 0xFFF8;
    } else {
        value = ld32(p + 4 * cluster) & 0x0FFFFFFF; // the top four bits are reserved
        endMark = 0x0FFFFFF8;
    }
    if (value == 0)
        return {FatEntryKind::Free, 0};
    if (value >= endMark)
        return {FatEntryKind::EndOfChain, 0};
    // The number is passed on without a range check; asking for its entry gives OutsideTable if
    // the table does not reach it.
    return {FatEntryKind::Next, value};
}

// Clusters the table does not cover count as free, unlike in EntryOf, so with no FAT loaded every
// cluster is free. All bytes of an entry must be zero, including the four reserved bits that
// EntryOf masks off.
bool Volume::IsClusterFree(std::int64_t cluster) const
{
    if (cluster < 0 || cluster >= FatEntryCount())
        return true;
    const std::size_t width = Geometry.FileSystemType == 16 ? 2 : 4;
    const std::uint8_t* p = FatImage.data() + width * static_cast<std::size_t>(cluster);
    for (std::size_t i = 0; i < width; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// The entry width comes from `fsType`, not from Geometry, so a caller can force either reading of
// the table. With 5 pointing to 6, 6 to 9 and 9 holding an end mark, a start of 5 gives 5, 6, 9. A
// start outside the table or above ClusterCount gives an empty chain.
void Volume::FollowChain(std::int64_t start, ClusterList& chain, std::uint8_t fsType) const
{
    chain.clear();
    const std::int64_t width = fsType == 16 ? 2 : 4;
    const std::int64_t entries = static_cast<std::int64_t>(FatImage.size()) / width;
    auto inside = [&](std::int64_t c) { return c >= 0 && c < entries; };
    if (!inside(start) || start > Geometry.ClusterCount)
        return;
    chain.push_back(static_cast<std::uint32_t>(start));
    std::int64_t current = start;
    const std::uint8_t* p = FatImage.data();
    const std::uint32_t endMark = fsType == 16 ? 0xFFF8 : 0x0FFFFFF8;
    // A valid chain never holds more clusters than the table has entries; a longer one loops.
    while (static_cast<std::int64_t>(chain.size()) < entries) {
        const std::uint32_t value =
            fsType == 16 ? ld16(p + 2 * current) : (ld32(p + 4 * current) & 0x0FFFFFFF);
        // A zero entry ends the chain like an end mark, so a start whose entry was cleared yields
        // just itself.
        if (value == 0 || value >= endMark)
            return;
        // The value is added before it is checked, so the last number of a chain can lie outside
        // the table.
        chain.push_back(value);
        current = value;
        if (!inside(current))
            return;
    }
}

void Volume::FollowChainFAT16(std::int64_t start, ClusterList& chain) const { FollowChain(start, chain, 16); }
void Volume::FollowChainFAT32(std::int64_t start, ClusterList& chain) const { FollowChain(start, chain, 32); }
void Volume::FollowChain(std::int64_t start, ClusterList& chain) const
{
    FollowChain(start, chain, Geometry.FileSystemType);
}

} // namespace vellimar

namespace vellimar {

// Limits ClusterCount to what the device really holds; if its size is unknown, ClusterCount is
// returned unchanged.
std::int64_t Volume::LastClusterOnMedium()
{
    const VolumeGeometry& g = Geometry;
    RawDevice* device = Device();
    const std::uint64_t size = device ? device->SizeBytes() : 0;
    if (size == 0 || g.SectorSize <= 0 || g.SectorsPerCluster <= 0)
        return g.ClusterCount;
    const std::int64_t sectors = static_cast<std::int64_t>(size / static_cast<std::uint64_t>(g.SectorSize));
    const std::int64_t firstDataSector = ClusterToSector(2);
    if (sectors <= firstDataSector)
        return std::min<std::int64_t>(g.ClusterCount, 2);
    // This is the cluster holding the last whole sector. With 1000 sectors, data from sector 100
    // and 8 per cluster, 2 + 899 / 8 = 114; that cluster starts at 996 and may be cut short.
    return std::min(g.ClusterCount, 2 + (sectors - 1 - firstDataSector) / g.SectorsPerCluster);
}

// Searches upward once without wrapping round, so the list is ascending and may hold fewer than
// `count` clusters.
ClusterList Volume::FreeClustersFrom(std::int64_t start, std::int64_t count) const
{
    ClusterList clusters;
    if (start < 2 || count <= 0)
        return clusters;
    const std::int64_t last = Geometry.ClusterCount; // never below the real last data cluster
    for (std::int64_t c = start; c <= last && static_cast<std::int64_t>(clusters.size()) < count; ++c)
        if (IsClusterFree(c))
            clusters.push_back(static_cast<std::uint32_t>(c));
    return clusters;
}

// Joins neighbouring clusters into one read: 5, 6, 7, 20 become a read of three clusters and a
// read of one. The output follows list order and needs ClusterBytes for each cluster listed. After
// a failure, earlier runs remain in `out`.
bool Volume::ReadClusters(const ClusterList& clusters, std::uint8_t* out)
{
    const std::int64_t clusterBytes = Geometry.ClusterBytes();
    std::size_t i = 0;
    while (i < clusters.size()) {
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1)
            ++j;
        const std::int64_t sector = ClusterToSector(clusters[i]);
        // Clusters below 2 can map before sector 0; the test must precede the cast, which would
        // turn a negative sector into a huge one.
        if (sector < 0)
            return false;
        const std::int64_t bytes = static_cast<std::int64_t>(j - i) * clusterBytes;
        if (!ReadSectors(static_cast<std::uint64_t>(sector), out + static_cast<std::int64_t>(i) * clusterBytes, bytes))
            return false;
        i = j;
    }
    return true;
}

} // namespace vellimar
