#include "filesystems/OpenVolume.h"

namespace vellimar {

namespace {

// Why the system cannot open or read what the volume reads, where that is a path it opens itself
// (a device node or an image file); empty for a device handed over open or held in memory.
std::string SystemReason(Volume& volume, const std::string& drive)
{
    RawDevice* device = volume.Device();
    if (!device)
        return DeviceOpenError(drive);
    const auto* file = dynamic_cast<const FileDevice*>(device);
    return file ? DeviceOpenError(file->Path()) : std::string();
}

} // namespace

OpenResult OpenVolume(Volume& volume, const std::string& drive)
{
    OpenResult result;
    const std::int64_t failedBefore = volume.FailedReads;
    volume.Geometry.FileSystemType = volume.DetectFileSystem(drive);
    if (!IsReadableFileSystem(volume.Geometry.FileSystemType)) {
        // Nothing found may mean nothing could be read: that is told apart, with the system's reason.
        if (drive.empty() || !volume.Device() ||
            (volume.Geometry.FileSystemType == 0 && volume.FailedReads > failedBefore)) {
            result.SystemError = drive.empty() ? std::string() : SystemReason(volume, drive);
            return result;
        }
        result.Status = OpenStatus::NotFat;
        return result;
    }
    if (!volume.ReadVolumeGeometry()) {
        result.Status = OpenStatus::BadBootSector;
        return result;
    }
    if (volume.UsedBackupBootSector)
        result.BootSector = BootSectorFound::Fat32Backup;
    result.Status = volume.LoadFatImage() ? OpenStatus::Opened : OpenStatus::TableUnreadable;
    return result;
}

} // namespace vellimar
