#include "filesystems/OpenVolume.h"

#include "filesystems/GeometryRebuild.h"
#include "filesystems/exfat/ExFat.h"
#include "filesystems/exfat/ExFatOrphans.h"
#include "filesystems/fat/FatLayout.h"
#include "filesystems/fat/FormerGeometry.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellimar {

namespace {

// Why the system cannot open or read what the volume reads, where that is a path it opens itself
// (a device node or an image file); empty for a device handed over open or held in memory.
std::string SystemReason(Volume& volume, const std::string& drive)
{
    RawDevice* device = volume.Medium();
    if (!device)
        return DeviceOpenError(drive);
    const auto* file = dynamic_cast<const FileDevice*>(device);
    return file ? DeviceOpenError(file->Path()) : std::string();
}

// The part of the medium from `start`, `length` bytes long (0: to its end), as a reader.
struct Area {
    Area(RawDevice& medium, std::int64_t start, std::uint64_t length) : slice(medium, start, length) {}
    ReadMedium Reader()
    {
        return [this](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
            return slice.ReadAt(offset, out, count);
        };
    }
    SliceDevice slice;
};

// A file system of another kind at the start of the area: NTFS, or ext2/3/4.
bool OtherFileSystemAt(Area& area)
{
    std::uint8_t b[2048] = {};
    if (!area.slice.ReadAt(0, b, sizeof b))
        return false;
    return std::memcmp(b + 3, "NTFS    ", 8) == 0 || (b[1080] == 0x53 && b[1081] == 0xEF);
}

// The MBR types of FAT and exFAT partitions (exFAT shares 0x07 with NTFS).
bool FatPartitionType(const PartitionEntry& p)
{
    switch (p.MbrType) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
        return true;
    default:
        return p.BasicData;
    }
}

// The volume as it is: its file system, geometry and table.
OpenStatus OpenAsIs(Volume& volume)
{
    volume.Geometry.FileSystemType = volume.DetectFileSystem(volume.DrivePath);
    if (!IsReadableFileSystem(volume.Geometry.FileSystemType))
        return OpenStatus::NotFat;
    if (!volume.ReadVolumeGeometry())
        return OpenStatus::BadBootSector;
    return volume.LoadFatImage() ? OpenStatus::Opened : OpenStatus::TableUnreadable;
}

OpenResult& Finish(Volume& volume, OpenResult& result, OpenStatus status)
{
    result.Status = status;
    // A card formatted again is read in the geometry its old folders pin, where that is another.
    if (status == OpenStatus::Opened && !volume.GeometryRebuilt && FreshlyFormatted(volume))
        AdoptFormerGeometry(volume, FormerGeometry(volume));
    else if (status == OpenStatus::Opened && exfat::FreshlyFormatted(volume))
        exfat::AdoptFormerGeometry(volume, exfat::FormerGeometry(volume));
    if (result.BootSector == BootSectorFound::SectorZero && volume.UsedBackupBootSector)
        result.BootSector = BootSectorFound::Fat32Backup;
    const VolumeGeometry& g = volume.Geometry;
    RawDevice* device = volume.Device();
    // The volume's size as its boot sector gives it: FAT's TotalSectors may be an estimate where the
    // 32-bit field is 0, so the fields themselves are read again.
    std::uint64_t sectors = static_cast<std::uint64_t>(std::max<std::int64_t>(g.TotalSectors, 0));
    std::uint8_t boot[512] = {};
    if (g.FileSystemType != FsExFat && g.FileSystemType != FsRaw && device && device->ReadAt(0, boot, sizeof boot))
        sectors = bytes::Le16(boot + fat::BPB_TotSec16) != 0 ? bytes::Le16(boot + fat::BPB_TotSec16) : bytes::Le32(boot + fat::BPB_TotSec32);
    result.VolumeBytes = sectors * static_cast<std::uint64_t>(std::max<std::int64_t>(g.SectorSize, 0));
    result.BytesOnMedium = device ? device->SizeBytes() : 0;
    return result;
}

// The volume of the area from `start` (`length` bytes, 0: to the medium's end) whose first sector
// is no usable boot sector: found by the search, else rebuilt. The slice stays on the area when
// neither serves, for a raw search of it.
bool Recover(Volume& volume, OpenResult& result, std::int64_t start, std::uint64_t length,
             const std::vector<std::uint64_t>& starts)
{
    RawDevice* medium = volume.Medium();
    if (!medium)
        return false;
    Area area(*medium, start, length);
    const std::uint64_t areaBytes = area.slice.SizeBytes();
    const auto sliceFor = [&](const FoundBoot& boot) {
        const std::int64_t rest = static_cast<std::int64_t>(length) - boot.Offset;
        volume.SetSlice(start + boot.Offset, length == 0 || rest <= 0 ? 0 : static_cast<std::uint64_t>(rest),
                        boot.BootSector);
        result.VolumeOffset = start + boot.Offset;
        result.BootSector = boot.How;
    };
    const FoundBoot found = SearchBootSector(area.Reader(), areaBytes, starts);
    if (found.Type != 0) {
        sliceFor(found);
        if (OpenAsIs(volume) == OpenStatus::Opened)
            return true;
    }
    const RebuiltVolume rebuilt = RebuildGeometry(area.Reader(), areaBytes);
    if (rebuilt.Boot.Type != 0) {
        sliceFor(rebuilt.Boot);
        if (OpenAsIs(volume) == OpenStatus::Opened) {
            // No copy of the table survives: what lies where it would be is no table.
            if (rebuilt.TableLost)
                volume.ForgetTable();
            result.TableLost = rebuilt.TableLost;
            volume.GeometryRebuilt = true;
            return true;
        }
    }
    volume.SetSlice(start, length);
    result.VolumeOffset = start;
    result.BootSector = BootSectorFound::None;
    return false;
}

// The partitions of the table that hold FAT or exFAT (or did: a FAT type whose boot sector is
// lost); `other` tells whether one holds a file system of another kind.
std::vector<CardPartition> FatPartitions(Volume& volume, const PartitionTable& table, bool& other)
{
    std::vector<CardPartition> found;
    other = false;
    RawDevice* medium = volume.Medium();
    for (const PartitionEntry& p : table.Partitions) {
        volume.SetSlice(static_cast<std::int64_t>(p.FirstByte), p.Bytes);
        Area area(*medium, static_cast<std::int64_t>(p.FirstByte), p.Bytes);
        const std::uint8_t type = volume.DetectFileSystem(volume.DrivePath);
        if (IsReadableFileSystem(type) || (type == 0 && FatPartitionType(p) && !OtherFileSystemAt(area)))
            found.push_back({p.Number, p.FirstByte, p.Bytes});
        else
            other = true;
    }
    volume.ClearSlice();
    return found;
}

// The medium's partition table; none when sector 0 is a volume's own boot sector (whose boot code
// may pass for partition entries).
PartitionTable TableOf(RawDevice& medium)
{
    Area whole(medium, 0, 0);
    std::vector<std::uint8_t> first(512, 0);
    exfat::BootSector exfatBoot;
    if (whole.slice.ReadAt(0, first.data(), first.size()) &&
        (FatBootType(first.data(), first.size()) != 0 || exfat::ParseBootSector(first.data(), first.size(), exfatBoot)))
        return {};
    return ReadPartitionTable(whole.Reader(), medium.SizeBytes());
}

OpenResult OpenPartition(Volume& volume, OpenResult& result, const CardPartition& p)
{
    result.Partition = p.Number;
    result.VolumeOffset = static_cast<std::int64_t>(p.FirstByte);
    volume.SetSlice(static_cast<std::int64_t>(p.FirstByte), p.Bytes);
    const OpenStatus status = OpenAsIs(volume);
    if (status == OpenStatus::Opened || status == OpenStatus::TableUnreadable)
        return Finish(volume, result, status);
    if (Recover(volume, result, static_cast<std::int64_t>(p.FirstByte), p.Bytes, {}))
        return Finish(volume, result, OpenStatus::Opened);
    result.Status = status == OpenStatus::BadBootSector ? status : OpenStatus::NoFileSystem;
    return result;
}

} // namespace

OpenResult OpenVolume(Volume& volume, const std::string& drive, int partition)
{
    OpenResult result;
    volume.ClearSlice();
    volume.GeometryRebuilt = false;
    // A card opened is a new run on it: what an earlier run learnt of its sectors is not trusted.
    volume.Faults().Clear();
    volume.FormerGeometry = false;
    const std::int64_t failedBefore = volume.FailedReads;
    if (drive.empty())
        return result;
    volume.DrivePath = drive;
    RawDevice* medium = volume.Medium();
    if (!medium) {
        result.SystemError = SystemReason(volume, drive);
        return result;
    }

    // The medium is the volume (a card's partition, or a card formatted without a table).
    OpenStatus plain = OpenStatus::NotFat;
    std::uint8_t plainType = 0;
    if (partition == 0) {
        plain = OpenAsIs(volume);
        plainType = volume.Geometry.FileSystemType;
        if (plain == OpenStatus::Opened || plain == OpenStatus::TableUnreadable)
            return Finish(volume, result, plain);
        // Nothing found may mean nothing could be read: that is told apart, with the system's reason.
        if (plain == OpenStatus::NotFat && plainType == 0 && volume.FailedReads > failedBefore) {
            result.SystemError = SystemReason(volume, drive);
            return result;
        }
    }

    // A whole card: its partitions.
    const PartitionTable table = TableOf(*medium);
    result.Table = table.Kind;
    bool other = false;
    result.Partitions = FatPartitions(volume, table, other);
    if (partition != 0 || !result.Partitions.empty()) {
        const auto chosen = std::find_if(result.Partitions.begin(), result.Partitions.end(),
                                         [&](const CardPartition& p) { return partition == 0 || p.Number == partition; });
        if (chosen != result.Partitions.end())
            return OpenPartition(volume, result, *chosen);
        result.Status = OpenStatus::NoSuchPartition;
        return result;
    }

    // A file system of another kind, and none of ours.
    const std::string probed = medium->FileSystemName();
    Area whole(*medium, 0, 0);
    if (plainType == FsNtfs || other || (!probed.empty() && probed != "FAT" && probed != "FAT32" && probed != "exFAT") ||
        OtherFileSystemAt(whole)) {
        volume.Geometry.FileSystemType = plainType;
        result.Status = OpenStatus::NotFat;
        return result;
    }

    // No table that names a volume of ours: it is looked for, where a table would have put it too.
    std::vector<std::uint64_t> starts;
    for (const PartitionEntry& p : table.Partitions)
        starts.push_back(p.FirstByte);
    if (Recover(volume, result, 0, 0, starts))
        return Finish(volume, result, OpenStatus::Opened);
    volume.Geometry.FileSystemType = plainType;
    result.Status = plain == OpenStatus::BadBootSector ? plain : OpenStatus::NoFileSystem;
    return result;
}

bool OpenRawMedium(Volume& volume, OpenResult& result)
{
    // The slice OpenVolume left: the partition it looked at, or the whole medium.
    volume.Geometry.FileSystemType = FsRaw;
    if (!volume.ReadVolumeGeometry() || !volume.LoadFatImage())
        return false;
    result.BootSector = BootSectorFound::None;
    Finish(volume, result, OpenStatus::Opened);
    return true;
}

std::vector<CardPartition> CardPartitions(Volume& volume, const std::string& drive)
{
    volume.ClearSlice();
    volume.DrivePath = drive;
    RawDevice* medium = volume.Medium();
    if (!medium)
        return {};
    bool other = false;
    return FatPartitions(volume, TableOf(*medium), other);
}

} // namespace vellimar
