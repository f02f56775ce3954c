#include "filesystems/Volume.h"

#include "filesystems/exfat/ExFat.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vellimar {

namespace {

// Boot-sector fields (byte offsets in sector 0).
constexpr std::size_t BPB_SecPerClus = 13;
constexpr std::size_t BPB_RsvdSecCnt = 14;
constexpr std::size_t BPB_NumFATs = 16;
constexpr std::size_t BPB_RootEntCnt = 17;
constexpr std::size_t BPB_FATSz16 = 22;
constexpr std::size_t BPB_TotSec16 = 19;
constexpr std::size_t BPB_TotSec32 = 32;
constexpr std::size_t BPB_FATSz32 = 36;
constexpr std::size_t BPB_RootClus = 44;
constexpr std::size_t BPB_BkBootSec = 50;
constexpr std::size_t BPB_BytsPerSec = 11;

// Where FAT32 keeps its copy of the boot sector when sector 0 does not say.
constexpr std::int64_t DefaultBackupBootSector = 6;

// How many leading bytes of sector 0 the boot-sector fallback looks at: this covers the OEM name
// (NTFS), the FAT16 type label at 54 and the FAT32 type label at 82.
constexpr std::size_t FallbackTextBytes = 90;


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
    g.ReservedSectors = ld16(b + BPB_RsvdSecCnt);
    g.FatCount = b[BPB_NumFATs];
    const std::int64_t rootEntries = ld16(b + BPB_RootEntCnt);
    g.SectorsPerFat = fat16 ? ld16(b + BPB_FATSz16) : ld32(b + BPB_FATSz32);
    g.TotalSectors = ld32(b + BPB_TotSec32);
    g.RootCluster = fat16 ? 0 : ld32(b + BPB_RootClus);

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
        const std::int64_t sectors16 = ld16(b + BPB_TotSec16);
        const std::int64_t sectors = ld32(b + BPB_TotSec32) != 0 ? g.TotalSectors : sectors16;
        g.FileSystemType = Fat12Or16(g, sectors, rootEntries);
        if (g.FileSystemType == FsFat12 && sectors16 != 0 && ld32(b + BPB_TotSec32) == 0) {
            g.TotalSectors = sectors16;
            g.ClusterCount = g.TotalSectors / g.SectorsPerCluster;
            if (g.ClusterCount <= 0 || g.ReservedSectors + g.SectorsPerFat > g.TotalSectors)
                return false;
        }
    }
    return true;
}

// A FAT32 backup boot sector read at `sectorSize`: it names that sector size and ends with the
// boot signature, so a sector of other data is not taken for one.
bool LooksLikeBootSector(const std::vector<std::uint8_t>& s, std::int64_t sectorSize)
{
    return s.size() >= 512 && ld16(s.data() + BPB_BytsPerSec) == static_cast<std::uint32_t>(sectorSize) &&
           s[510] == 0x55 && s[511] == 0xAA;
}


} // namespace

Volume::Volume() : Volume(DeviceOpener(OpenFileDevice)) {}

Volume::Volume(DeviceOpener opener) : opener_(std::move(opener)) {}

Volume::Volume(std::shared_ptr<RawDevice> device) : device_(std::move(device)), fixedDevice_(true) {}

RawDevice* Volume::Device()
{
    if (fixedDevice_)
        return device_.get();
    // One attempt per drive: an opener that failed (a refused password) is not asked again for
    // every read, only after CloseDevice or for another drive.
    if (!deviceOpened_ || devicePath_ != DrivePath) {
        device_ = DrivePath.empty() || !opener_ ? nullptr : opener_(DrivePath);
        devicePath_ = DrivePath;
        deviceOpened_ = true;
    }
    return device_.get();
}

void Volume::SetOpener(DeviceOpener opener)
{
    opener_ = std::move(opener);
    fixedDevice_ = false;
    CloseDevice();
}

void Volume::CloseDevice()
{
    if (fixedDevice_)
        return;
    device_.reset();
    devicePath_.clear();
    deviceOpened_ = false;
}

bool Volume::ReadSectors(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count)
{
    if (count < 0)
        return false;
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    // A start sector equal to TotalSectors still reaches the device; only what lies beyond is refused.
    if (Geometry.TotalSectors < 0 || sector > static_cast<std::uint64_t>(Geometry.TotalSectors))
        return false;
    if (Geometry.SectorSize <= 0)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(Geometry.SectorSize);
    if (sector > std::numeric_limits<std::uint64_t>::max() / size)
        return false;
    RawDevice* device = Device();
    if (!device || !device->ReadAt(sector * size, buffer, static_cast<std::size_t>(count))) {
        ++FailedReads;
        return false;
    }
    return true;
}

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
    if (name == "exFAT")
        return FsExFat;

    // Not recognised by the probe: look for the type names near the start of sector 0. No sector
    // size is known yet, so try the sizes the geometry probe would, smallest first.
    const std::int64_t savedSize = Geometry.SectorSize;
    const std::int64_t savedTotal = Geometry.TotalSectors;
    std::vector<std::uint8_t> sector;
    bool read = false;
    for (int i = 1; SectorSizeCandidate(i) > 0 && !read; ++i) {
        Geometry.SectorSize = SectorSizeCandidate(i);
        Geometry.TotalSectors = 0;
        sector.assign(static_cast<std::size_t>(Geometry.SectorSize), 0);
        read = ReadSectors(0, sector.data(), Geometry.SectorSize);
    }
    auto typeFromText = [](const std::vector<std::uint8_t>& s) -> std::uint8_t {
        // "EXFAT   " holds "FAT": the exFAT name is looked for first, where the format puts it.
        if (exfat::HasExFatName(s.data(), s.size()))
            return FsExFat;
        std::string text;
        for (std::size_t i = 0; i < FallbackTextBytes && i < s.size(); ++i)
            if (s[i] > 30)
                text.push_back(static_cast<char>(s[i]));
        if (text.find("NTFS") != std::string::npos)
            return 64;
        if (text.find("FAT32") != std::string::npos)
            return 32;
        if (text.find("FAT") != std::string::npos)
            return 16;
        return 0;
    };
    std::uint8_t type = read ? typeFromText(sector) : 0;
    // A FAT32 card whose sector 0 is damaged still has its backup boot sector (sector 6).
    for (int i = 1; read && type == 0 && SectorSizeCandidate(i) > 0; ++i) {
        Geometry.SectorSize = SectorSizeCandidate(i);
        Geometry.TotalSectors = DefaultBackupBootSector;
        sector.assign(static_cast<std::size_t>(Geometry.SectorSize), 0);
        if (ReadSectors(DefaultBackupBootSector, sector.data(), Geometry.SectorSize) &&
            LooksLikeBootSector(sector, Geometry.SectorSize) && typeFromText(sector) == 32)
            type = 32;
    }
    Geometry.SectorSize = savedSize;
    Geometry.TotalSectors = savedTotal;
    return type;
}


std::int64_t Volume::SectorSizeCandidate(int i)
{
    // A block device names its logical sector size: buffered reads of any size succeed on it, so a
    // probe would always settle on 512. Image files are probed at 512, 1024, ... 4096 bytes.
    RawDevice* device = Device();
    const std::int64_t logical = device ? static_cast<std::int64_t>(device->LogicalSectorSize()) : 0;
    if (logical >= 512 && logical <= 4096 && logical % 512 == 0)
        return i == 1 ? logical : 0;
    return i >= 1 && i <= 8 ? 512 * i : 0;
}

bool Volume::ReadVolumeGeometry()
{
    VolumeGeometry& g = Geometry;
    g.SectorsPerCluster = 0;
    g.TotalSectors = 0;
    UsedBackupBootSector = false;
    if (g.FileSystemType == FsExFat)
        return ReadExFatGeometry();

    // The first size that reads is taken, unless a later one reads a boot sector that names that
    // very size: an image file reads at any size, and a card of 4096-byte sectors says so.
    std::vector<std::uint8_t> sector;
    std::vector<std::uint8_t> candidate;
    for (int i = 1; SectorSizeCandidate(i) > 0; ++i) {
        const std::int64_t size = SectorSizeCandidate(i);
        g.SectorSize = size;
        candidate.assign(static_cast<std::size_t>(size), 0);
        if (!ReadSectors(0, candidate.data(), size))
            continue;
        const bool named = ld16(candidate.data() + BPB_BytsPerSec) == static_cast<std::uint32_t>(size);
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
    std::int64_t backup = ld16(sector.data() + BPB_BkBootSec);
    if (backup <= 0 || backup >= 32)
        backup = DefaultBackupBootSector;
    for (int i = 1; SectorSizeCandidate(i) > 0; ++i) {
        g = probed;
        g.SectorSize = SectorSizeCandidate(i);
        g.TotalSectors = backup; // the bound ReadSectors checks, until the copy gives the real one
        sector.assign(static_cast<std::size_t>(g.SectorSize), 0);
        if (!ReadSectors(static_cast<std::uint64_t>(backup), sector.data(), g.SectorSize) ||
            !LooksLikeBootSector(sector, g.SectorSize))
            continue;
        if (GeometryFromBootSector(sector.data(), g)) {
            UsedBackupBootSector = true;
            return true;
        }
    }
    g = probed;
    g.SectorsPerCluster = 0;
    g.TotalSectors = 0;
    return false;
}

std::int64_t Volume::ClusterToSector(std::int64_t cluster) const
{
    const VolumeGeometry& g = Geometry;
    const std::int64_t base = (cluster - 2) * g.SectorsPerCluster + g.FirstRootSector;
    return g.HasFixedRoot() ? base + g.RootDirSectors : base;
}

bool Volume::LoadFatImage()
{
    FatImage.clear();
    AllocationBitmap.clear();
    if (IsExFat())
        return LoadExFatTables();
    if (Geometry.FatBytes <= 0 || Geometry.FatBytes > MaxFatBytes)
        return false;
    // A FAT that reaches past the end of the medium comes from a boot sector that does not
    // describe this card; refuse it before allocating for it.
    if (RawDevice* device = Device()) {
        const std::uint64_t size = device->SizeBytes();
        const std::uint64_t fatEnd = static_cast<std::uint64_t>(Geometry.ReservedSectors) *
                                         static_cast<std::uint64_t>(Geometry.SectorSize) +
                                     static_cast<std::uint64_t>(Geometry.FatBytes);
        if (size != 0 && fatEnd > size)
            return false;
    }
    try {
        FatImage.assign(static_cast<std::size_t>(Geometry.FatBytes), 0);
    } catch (const std::bad_alloc&) {
        FatImage.clear();
        return false; // the run is told the table cannot be read
    }
    if (!ReadSectors(static_cast<std::uint64_t>(Geometry.ReservedSectors), FatImage.data(),
                     Geometry.FatBytes)) {
        FatImage.clear();
        return false;
    }
    return true;
}

std::int64_t Volume::FatEntryCount(std::uint8_t fsType) const
{
    const auto bytes = static_cast<std::int64_t>(FatImage.size());
    if (fsType == FsFat12)
        return bytes * 2 / 3; // two entries in three bytes
    return bytes / (fsType == FsFat16 ? 2 : 4); // FAT32 and exFAT: 4
}

std::int64_t Volume::FatEntryCount() const { return FatEntryCount(Geometry.FileSystemType); }

FatEntry Volume::EntryOf(std::int64_t cluster, std::uint8_t fsType) const
{
    if (cluster < 0 || cluster >= FatEntryCount(fsType))
        return {FatEntryKind::OutsideTable, 0};
    const std::uint8_t* p = FatImage.data();
    std::uint32_t value;
    std::uint32_t endMark;
    if (fsType == FsFat12) {
        // Entry n takes the 12 bits at byte n * 1.5: the low ones of the pair for even n, the high
        // ones for odd n.
        const std::uint32_t pair = ld16(p + cluster + cluster / 2);
        value = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        endMark = 0x0FF8;
    } else if (fsType == FsFat16) {
        value = ld16(p + 2 * cluster);
        endMark = 0xFFF8;
    } else if (fsType == FsExFat) {
        value = ld32(p + 4 * cluster);
        endMark = exfat::BadCluster; // a bad cluster ends a chain as well
    } else {
        value = ld32(p + 4 * cluster) & 0x0FFFFFFF; // the top four bits are reserved
        endMark = 0x0FFFFFF8;
    }
    if (value == 0)
        return {FatEntryKind::Free, 0};
    if (value >= endMark)
        return {FatEntryKind::EndOfChain, 0};
    return {FatEntryKind::Next, value};
}

FatEntry Volume::EntryOf(std::int64_t cluster) const { return EntryOf(cluster, Geometry.FileSystemType); }

bool Volume::IsClusterFree(std::int64_t cluster) const
{
    if (IsExFat())
        return !exfat::BitmapMarksUsed(AllocationBitmap, exFatClusterCount_, cluster);
    // The one meaning of an entry (EntryOf) decides: a FAT32 entry whose reserved top bits alone
    // are set is free for the chain walk and for the free-space search alike.
    const FatEntryKind kind = EntryOf(cluster).Kind;
    if (kind == FatEntryKind::Free || kind == FatEntryKind::OutsideTable)
        return true;
    return cluster < static_cast<std::int64_t>(lost_.size()) && lost_[static_cast<std::size_t>(cluster)];
}

void Volume::FollowChain(std::int64_t start, ClusterList& chain, std::uint8_t fsType) const
{
    chain.clear();
    const std::int64_t entries = FatEntryCount(fsType);
    if (start < 0 || start >= entries || start > Geometry.ClusterCount)
        return;
    chain.push_back(static_cast<std::uint32_t>(start));
    std::int64_t current = start;
    // A valid chain never holds more clusters than the table has entries; a longer one loops.
    while (static_cast<std::int64_t>(chain.size()) < entries) {
        const FatEntry entry = EntryOf(current, fsType);
        if (entry.Kind != FatEntryKind::Next)
            return;
        chain.push_back(entry.Next);
        current = entry.Next;
        if (current >= entries)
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
    return std::min(g.ClusterCount, 2 + (sectors - 1 - firstDataSector) / g.SectorsPerCluster);
}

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

bool Volume::ReadClusters(const ClusterList& clusters, std::uint8_t* out)
{
    const std::int64_t clusterBytes = Geometry.ClusterBytes();
    std::size_t i = 0;
    while (i < clusters.size()) {
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1)
            ++j;
        const std::int64_t sector = ClusterToSector(clusters[i]);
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
