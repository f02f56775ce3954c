// The removable drives of this machine, the stand-in for the drive letters of removable media:
// block devices that the kernel marks removable or that sit on the USB or MMC/SD bus, and their
// partitions. Read from sysfs; nothing is started and no device is written.
#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace vellimar {

struct DriveEntry {
    QString Name; // what the drive list shows: "sdb1 (CANON_DC)", or "sdb1" without a label
    QString Path; // what is read: the device node "/dev/sdb1" (or an image file)
};

// Where the drive list comes from. Tests and the --drive option put in their own.
class DriveSource {
public:
    virtual ~DriveSource() = default;
    virtual std::vector<DriveEntry> RemovableDrives() = 0;
};

// The removable drives found under sysRoot/block, named after their nodes under devRoot.
// A disk with partitions is listed by its partitions; a disk without (a card formatted as one
// volume) is listed itself. Disks come in name order (sdb before sdc before sdaa), partitions in
// number order. Optical drives, loop, RAM and mapper devices are never listed.
class SysfsDriveSource final : public DriveSource {
public:
    explicit SysfsDriveSource(QString sysRoot = QStringLiteral("/sys"),
                              QString devRoot = QStringLiteral("/dev"));
    std::vector<DriveEntry> RemovableDrives() override;

private:
    QString sysRoot_;
    QString devRoot_;
};

// Fixed entries ahead of another source's (the --drive option lists image files this way).
class FixedDriveSource final : public DriveSource {
public:
    FixedDriveSource(std::vector<DriveEntry> fixed, std::unique_ptr<DriveSource> rest = nullptr)
        : fixed_(std::move(fixed)), rest_(std::move(rest)) {}
    std::vector<DriveEntry> RemovableDrives() override;

private:
    std::vector<DriveEntry> fixed_;
    std::unique_ptr<DriveSource> rest_;
};

// The entry for an image file given on the command line: its file name, and its path.
DriveEntry ImageDriveEntry(const QString& imagePath);

// The volume label of a device node: from devRoot/disk/by-label, else from libblkid (which needs
// read permission). Empty when it has none.
QString VolumeLabel(const QString& deviceNode, const QString& devRoot = QStringLiteral("/dev"));

// "Drive reading error!" is vague when the cause is known; this names it. Empty when the drive can
// be opened for reading (or does not exist at all: then the drive is simply not ready).
enum class DriveAccess { Readable, NotReady, NoPermission };
DriveAccess CheckDriveAccess(const QString& drivePath);

} // namespace vellimar
