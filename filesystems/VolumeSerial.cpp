/*
 * Reads the four-byte volume serial from a boot sector, at an offset picked by file system type.
 * For an opened volume, sector 0 is loaded at the volume's own sector size, replaced by the backup
 * when a FAT32 volume was opened from that, and passed to the byte-level function. Zero stands for
 * failure, so a stored serial of zero looks the same as none.
 */
#include "filesystems/VolumeSerial.h"

#include "volume/Bytes.h"

#include <vector>

namespace vellimar {

namespace {

constexpr std::size_t FatSerial = 39;     // BS_VolID of FAT12 and FAT16
constexpr std::size_t Fat32Serial = 67;   // BS_VolID of FAT32
constexpr std::size_t ExFatSerial = 100;  // VolumeSerialNumber
constexpr std::size_t Fat32BackupAt = 50; // BPB_BkBootSec
constexpr std::size_t Signature = 510;    // 0x55 0xAA

} // namespace

std::uint32_t BootSectorSerial(const std::uint8_t* boot, std::size_t size, std::uint8_t type)
{
    // These 512 bytes also cover the furthest field read below, which ends at byte 104.
    if (!boot || size < Signature + 2 || boot[Signature] != 0x55 || boot[Signature + 1] != 0xAA)
        return 0;
    switch (type) {
    case FsFat12:
    case FsFat16:
        return bytes::Le32(boot + FatSerial);
    case FsFat32:
        return bytes::Le32(boot + Fat32Serial);
    case FsExFat:
        return bytes::Le32(boot + ExFatSerial);
    default:
        return 0;
    }
}

std::uint32_t VolumeSerial(Volume& volume)
{
    const std::int64_t sectorSize = volume.Geometry.SectorSize;
    if (sectorSize < 512 || sectorSize > 4096 || !IsReadableFileSystem(volume.Geometry.FileSystemType))
        return 0;
    std::vector<std::uint8_t> boot(static_cast<std::size_t>(sectorSize));
    if (!volume.ReadSectors(0, boot.data(), sectorSize))
        return 0;
    if (volume.Geometry.FileSystemType == FsFat32 && volume.UsedBackupBootSector) {
        // Sector 0 was no boot sector; the backup named by its own field (6 where it is lost too).
        std::uint32_t backup = bytes::Le16(boot.data() + Fat32BackupAt);
        // Only 1 to 31 are accepted, so a field of 0xFFFF also leads to sector 6.
        if (backup == 0 || backup >= 32)
            backup = 6;
        if (!volume.ReadSectors(backup, boot.data(), sectorSize))
            return 0;
    }
    return BootSectorSerial(boot.data(), boot.size(), volume.Geometry.FileSystemType);
}

} // namespace vellimar
