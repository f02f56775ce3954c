/*
 * Ties a medium, an optional slice of it, the geometry and the allocation table together, and
 * passes format questions to the file system in use. Detection comes first, then
 * ReadVolumeGeometry, then LoadFatImage; cluster reads and table questions rely on what those left
 * behind. Reads go through Device, which opens the medium on demand and puts the slice over it.
 * The table is either whole in FatImage or kept by table_, and the lookups try FatImage first.
 */
#include "filesystems/Volume.h"

#include "filesystems/exfat/ExFat.h"
#include "filesystems/fat/FatLayout.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vellimar {

namespace {

// How many leading bytes of sector 0 the boot-sector fallback looks at: this covers the OEM name
// (NTFS), the FAT16 type label at 54 and the FAT32 type label at 82.
constexpr std::size_t FallbackTextBytes = 90;

} // namespace

Volume::Volume() : Volume(DeviceOpener(OpenFileDevice)) {}

Volume::Volume(DeviceOpener opener) : opener_(std::move(opener)) {}

// A device handed in is used whatever DrivePath says, and CloseDevice keeps it.
Volume::Volume(std::shared_ptr<RawDevice> device) : device_(std::move(device)), fixedDevice_(true) {}

// The slice is built on first use and kept. The pointer returned must not be held across SetSlice,
// ClearSlice or CloseDevice, which destroy the slice, nor across a change of DrivePath, which can
// replace the medium.
RawDevice* Volume::Device()
{
    RawDevice* medium = Medium();
    if (!slice_.Set || !medium)
        return medium;
    if (!sliced_ || slicedMedium_ != medium) {
        sliced_ = std::make_unique<SliceDevice>(*medium, slice_.Start, slice_.Length, slice_.BootSector);
        slicedMedium_ = medium;
    }
    return sliced_.get();
}

// Nothing is opened or read here: dropping the old slice makes the next Device call build one from
// the new bounds and boot sector.
void Volume::SetSlice(std::int64_t start, std::uint64_t length, std::vector<std::uint8_t> bootSector)
{
    sliced_.reset();
    slicedMedium_ = nullptr;
    slice_ = {true, start, length, std::move(bootSector)};
}

void Volume::ClearSlice()
{
    sliced_.reset();
    slicedMedium_ = nullptr;
    slice_ = {};
}

RawDevice* Volume::Medium()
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
    // Cleared before CloseDevice, which would otherwise return early and keep the device that was
    // handed in.
    fixedDevice_ = false;
    CloseDevice();
}

void Volume::CloseDevice()
{
    // The slice goes before the device it reads from.
    sliced_.reset();
    slicedMedium_ = nullptr;
    if (fixedDevice_)
        return;
    device_.reset();
    devicePath_.clear();
    deviceOpened_ = false;
}

// Returns 16, 32, 64 (NTFS), FsExFat, or 0 when nothing is recognised. Any other FAT name gives
// 16, so FAT12 is not told apart here. The device's own probe is asked first, and the sector text
// only when that names none of the four.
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
    // The trial reads below overwrite both fields; they are put back before returning, so
    // detection leaves these sizes as they were.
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
        // Bytes up to 30 are dropped rather than replaced, so text on either side of them closes
        // up before the names are searched for.
        for (std::size_t i = 0; i < FallbackTextBytes && i < s.size(); ++i)
            if (s[i] > 30)
                text.push_back(static_cast<char>(s[i]));
        if (text.find("NTFS") != std::string::npos)
            return 64;
        // "FAT32" contains "FAT", so the longer name must be tested first or a FAT32 volume would
        // be taken for 16.
        if (text.find("FAT32") != std::string::npos)
            return 32;
        if (text.find("FAT") != std::string::npos)
            return 16;
        return 0;
    };
    std::uint8_t type = read ? typeFromText(sector) : 0;
    // A FAT32 card whose sector 0 is damaged still has its backup boot sector (sector 6).
    for (int i = 1; read && type == 0 && SectorSizeCandidate(i) > 0; ++i) {
        // The backup's byte position depends on the sector size: sector 6 is byte 3072 at 512
        // bytes but 24576 at 4096, so each candidate is tried.
        Geometry.SectorSize = SectorSizeCandidate(i);
        Geometry.TotalSectors = fat::DefaultBackupBootSector;
        sector.assign(static_cast<std::size_t>(Geometry.SectorSize), 0);
        // The text alone is not enough here: the sector must also pass as a boot sector and name
        // FAT32.
        if (ReadSectors(fat::DefaultBackupBootSector, sector.data(), Geometry.SectorSize) &&
            fat::LooksLikeBootSector(sector, Geometry.SectorSize) && typeFromText(sector) == 32)
            type = 32;
    }
    Geometry.SectorSize = savedSize;
    Geometry.TotalSectors = savedTotal;
    return type;
}


// Candidates count from 1, and 0 ends the callers' loops. A device naming 4096 gives 4096 for 1
// and 0 for 2; without a usable size, 3 gives 1536 and 9 gives 0.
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

// Needs the file system type to be set. Cluster size and sector total are zeroed first, so a
// failed read does not leave the previous volume's values in them.
bool Volume::ReadVolumeGeometry()
{
    VolumeGeometry& g = Geometry;
    g.SectorsPerCluster = 0;
    g.TotalSectors = 0;
    UsedBackupBootSector = false;
    const FileSystem* fs = FileSystemOf();
    return fs && fs->ReadGeometry(*this);
}

// With 8 sectors per cluster, FirstRootSector 100 and 32 root sectors, cluster 5 is 3 * 8 + 100 =
// 124, or 156 where a fixed root lies before the data. Clusters below 2 can give a negative
// sector, which the reading methods check for.
std::int64_t Volume::ClusterToSector(std::int64_t cluster) const
{
    const VolumeGeometry& g = Geometry;
    const std::int64_t base = (cluster - 2) * g.SectorsPerCluster + g.FirstRootSector;
    return HasFixedRoot() ? base + g.RootDirSectors : base;
}

// An unknown size, or no device, counts as fitting. With 32 reserved sectors of 512 bytes and
// FatBytes of 1048576, the medium must hold at least 1064960 bytes.
bool Volume::TableFitsOnMedium()
{
    RawDevice* device = Device();
    if (!device)
        return true;
    const std::uint64_t size = device->SizeBytes();
    const std::uint64_t fatEnd = static_cast<std::uint64_t>(Geometry.ReservedSectors) *
                                     static_cast<std::uint64_t>(Geometry.SectorSize) +
                                 static_cast<std::uint64_t>(Geometry.FatBytes);
    return size == 0 || fatEnd <= size;
}

// The table is cleared before loading, so an earlier volume's entries cannot answer for this one,
// and again on failure, so a half-read table is not used.
bool Volume::LoadFatImage()
{
    FatImage.clear();
    AllocationBitmap.clear();
    table_.Clear();
    const FileSystem* fs = FileSystemOf();
    if (fs && fs->LoadTables(*this))
        return true;
    FatImage.clear();
    AllocationBitmap.clear();
    table_.Clear();
    return false;
}

// Without leave to hold the table as bits, the limit passed on is the largest 64-bit value, which
// no table size exceeds.
bool Volume::LoadTable(const TableLayout& layout, bool mayHoldAsBits)
{
    const std::int64_t whole = mayHoldAsBits ? WholeTableBytes : std::numeric_limits<std::int64_t>::max();
    return table_.Load(*this, layout, whole, FatImage);
}

std::int64_t Volume::TableBytes() const
{
    if (!FatImage.empty())
        return static_cast<std::int64_t>(FatImage.size());
    return table_.OnDemand() ? table_.Bytes() : 0;
}

// Returns null when the range is outside the table or touches sectors that could not be read, so
// callers must test it. A pointer into FatImage lasts only until the image is replaced or cleared.
const std::uint8_t* Volume::TableEntryBytes(std::int64_t offset, std::int64_t count) const
{
    if (!FatImage.empty()) {
        if (offset < 0 || count <= 0 || offset + count > static_cast<std::int64_t>(FatImage.size()) ||
            !table_.Known(offset, offset + count - 1))
            return nullptr;
        return FatImage.data() + offset;
    }
    // The volume is never made const: a table read on demand reads the card from a const question.
    return table_.EntryBytes(const_cast<Volume&>(*this), offset, count);
}

bool Volume::EntriesKnown(std::int64_t first, std::int64_t last) const
{
    if (table_.UnknownSectors() == 0 || first > last)
        return true;
    // A FAT12 entry takes 12 bits and starts at byte n + n / 2, touching two bytes. Entries 3 to 5
    // therefore need bytes 4 to 8; in FAT16 they would need bytes 6 to 11.
    if (Geometry.FileSystemType == FsFat12)
        return table_.Known(first + first / 2, last + last / 2 + 1);
    const std::int64_t width = Geometry.FileSystemType == FsFat16 ? 2 : 4;
    return table_.Known(first * width, last * width + width - 1);
}

// The image keeps its size, so the entry count holds while its entries become zero, which marks a
// free cluster in a FAT.
void Volume::ForgetTable()
{
    std::fill(FatImage.begin(), FatImage.end(), 0);
    table_.Forget();
}

// Puts an all-free table in place of the current one. Each branch builds the new table apart
// before replacing anything, so a false return leaves the old table in use.
bool Volume::HoldFreeTable(std::int64_t bytes)
{
    if (bytes <= 0 || bytes > MaxFatBytes)
        return false;
    const std::uint8_t type = Geometry.FileSystemType;
    if (bytes > WholeTableBytes && (type == FsFat32 || type == FsExFat)) {
        // FAT32 keeps a free bit for every entry, as a table read as bits does; exFAT's bitmap
        // says what is free.
        FatTable held;
        if (!held.HoldFree(bytes, type == FsFat32))
            return false;
        FatImage.clear();
        // clear() alone keeps the memory of a large image allocated.
        FatImage.shrink_to_fit();
        table_ = std::move(held);
        return true;
    }
    try {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(bytes), 0);
        FatImage = std::move(image);
    } catch (const std::bad_alloc&) {
        return false;
    }
    table_.Clear();
    return true;
}

std::int64_t Volume::FatEntryCount() const
{
    const FileSystem* fs = FileSystemOf();
    return fs ? fs->TableEntryCount(*this) : 0;
}

FatEntry Volume::EntryOf(std::int64_t cluster) const
{
    const FileSystem* fs = FileSystemOf();
    return fs ? fs->EntryOf(*this, cluster) : FatEntry{};
}

// With no file system every cluster counts as free. Otherwise a cluster the table marks used is
// still free when lost_ flags it; lost_ may be shorter than the table, hence the bounds test.
bool Volume::IsClusterFree(std::int64_t cluster) const
{
    const FileSystem* fs = FileSystemOf();
    if (!fs || fs->MarksFree(*this, cluster))
        return true;
    return cluster >= 0 && cluster < static_cast<std::int64_t>(lost_.size()) && lost_[static_cast<std::size_t>(cluster)];
}

bool Volume::HasFixedRoot() const
{
    const FileSystem* fs = FileSystemOf();
    return fs && fs->HasFixedRoot();
}

// The caller owns the tree and must test it: it is null without a file system, and for the raw
// medium.
std::unique_ptr<FolderTree> Volume::OpenTree()
{
    const FileSystem* fs = FileSystemOf();
    return fs ? fs->OpenTree(*this) : nullptr;
}

// False means only that the walk met an entry that could not be read; the clusters gathered until
// then stay in `chain`. A start outside the table or above the highest cluster gives an empty
// chain and true.
bool Volume::FollowChain(std::int64_t start, ClusterList& chain, const FileSystem* fs) const
{
    chain.clear();
    if (!fs)
        return true;
    const std::int64_t entries = fs->TableEntryCount(*this);
    if (start < 0 || start >= entries || start > Geometry.ClusterCount)
        return true;
    chain.push_back(static_cast<std::uint32_t>(start));
    std::int64_t current = start;
    // A valid chain never holds more clusters than the table has entries; a longer one loops.
    while (static_cast<std::int64_t>(chain.size()) < entries) {
        const FatEntry entry = fs->EntryOf(*this, current);
        if (entry.Kind != FatEntryKind::Next)
            return entry.Kind != FatEntryKind::Unknown;
        chain.push_back(entry.Next);
        current = entry.Next;
        // A number beyond the table has no entry to follow, so the chain ends with it as the last
        // one.
        if (current >= entries)
            return true;
    }
    return true;
}

bool Volume::FollowChain(std::int64_t start, ClusterList& chain) const { return FollowChain(start, chain, FileSystemOf()); }

} // namespace vellimar

namespace vellimar {

// Counts a cluster as present when its first sector is. With 1000 sectors on the medium, data from
// sector 100 and 8 sectors per cluster, the last is 2 + 899 / 8 = 114, which starts at sector 996
// and runs past the end. An unknown size gives the geometry's own highest cluster.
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

// Collects free clusters in rising order and steps over used ones: from 10 with a count of 3 and
// cluster 11 in use, the result is 10, 12, 13. It is shorter than `count` when the volume ends
// first.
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

// Neighbouring clusters are joined into one read: 5, 6, 7, 20 take two, the second landing three
// clusters into `out`. `out` must hold ClusterBytes for each listed cluster. On failure, earlier
// runs have already been written.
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

// Groups runs as ReadClusters does, so the ranges announced match the reads that follow. It
// reports no failure, and skips runs outside the volume.
void Volume::PrefetchClusters(const ClusterList& clusters)
{
    const std::int64_t clusterBytes = Geometry.ClusterBytes();
    RawDevice* device = Device();
    if (!device || clusterBytes <= 0 || Geometry.SectorSize <= 0 || Geometry.TotalSectors <= 0)
        return;
    const std::int64_t end = Geometry.TotalSectors * Geometry.SectorSize;
    for (std::size_t i = 0; i < clusters.size();) {
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1)
            ++j;
        const std::int64_t sector = ClusterToSector(clusters[i]);
        const std::int64_t from = sector * Geometry.SectorSize;
        if (sector >= 0 && from < end) {
            // A run that crosses the volume's end is cut there.
            const std::int64_t bytes = std::min(static_cast<std::int64_t>(j - i) * clusterBytes, end - from);
            device->Prefetch(static_cast<std::uint64_t>(from), static_cast<std::size_t>(bytes));
        }
        i = j;
    }
}

// The range is half open: `to` is the first cluster not released, and its start marks the end, cut
// to the volume's last sector.
void Volume::ReleaseClusters(std::int64_t from, std::int64_t to)
{
    RawDevice* device = Device();
    if (!device || Geometry.ClusterBytes() <= 0 || Geometry.SectorSize <= 0 || from < 2 || to <= from)
        return;
    const std::int64_t begin = ClusterToSector(from) * Geometry.SectorSize;
    const std::int64_t end = std::min(ClusterToSector(to), Geometry.TotalSectors) * Geometry.SectorSize;
    if (begin >= 0 && end > begin)
        device->Release(static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end - begin));
}

// Asks for the start of each cluster separately, even for neighbours, since the bytes between the
// starts are not wanted. The request is the smallest of `bytes`, one cluster and what is left of
// the volume.
void Volume::PrefetchClusterStarts(const ClusterList& clusters, std::int64_t bytes)
{
    const std::int64_t clusterBytes = Geometry.ClusterBytes();
    RawDevice* device = Device();
    if (!device || clusterBytes <= 0 || bytes <= 0 || Geometry.SectorSize <= 0 || Geometry.TotalSectors <= 0)
        return;
    const std::int64_t end = Geometry.TotalSectors * Geometry.SectorSize;
    for (const std::uint32_t c : clusters) {
        const std::int64_t sector = ClusterToSector(c);
        const std::int64_t from = sector * Geometry.SectorSize;
        if (sector >= 0 && from < end)
            device->Prefetch(static_cast<std::uint64_t>(from),
                             static_cast<std::size_t>(std::min({bytes, clusterBytes, end - from})));
    }
}

} // namespace vellimar
