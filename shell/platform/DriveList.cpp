// The parts of the drive list that every platform shares.
#include "shell/platform/Drives.h"

#include <QFileInfo>

namespace vellimar {

std::vector<DriveEntry> FixedDriveSource::RemovableDrives()
{
    std::vector<DriveEntry> drives = fixed_;
    if (rest_) {
        for (DriveEntry& entry : rest_->RemovableDrives())
            drives.push_back(std::move(entry));
    }
    return drives;
}

DriveEntry ImageDriveEntry(const QString& imagePath)
{
    const QFileInfo info(imagePath);
    return {info.fileName(), info.absoluteFilePath()};
}

} // namespace vellimar
