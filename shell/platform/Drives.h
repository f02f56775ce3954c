// The removable drives of this machine. On Windows the drive letters of removable media. On Linux,
// their stand-in: block devices that the kernel marks removable or that sit on the USB or MMC/SD
// bus, and their partitions, read from sysfs. Nothing is started and no device is written.
#pragma once

#include <QString>
#include <QtCore/qnamespace.h>

#include <memory>
#include <vector>

namespace vellimar {

struct DriveEntry {
    QString Name; // what the drive list shows: "sdb1 (CANON_DC)", or "sdb1" without a label; "E:" on Windows
    QString Path; // what is read: the device node "/dev/sdb1", the drive "E:" (or an image file)
    int Partition = 0; // a partition of the table at the start of Path; 0: Path is the volume (or holds one)
};

// The drive list's role of an entry's partition number (its Path is the item's data).
constexpr int PartitionRole = Qt::UserRole + 1;

// Where the drive list comes from. Tests and the --drive option put in their own.
class DriveSource {
public:
    virtual ~DriveSource() = default;
    virtual std::vector<DriveEntry> RemovableDrives() = 0;
};

#ifdef _WIN32
// The removable drives of Windows, B: to Z: in letter order (A: is never listed: it is the floppy
// drive, never a card), each shown and read as "E:".
class LetterDriveSource final : public DriveSource {
public:
    std::vector<DriveEntry> RemovableDrives() override;
};
#else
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
#endif

#ifndef _WIN32
// The one rule for built-in flash, for the disk service's list and the sysfs fallback alike: a
// device on the machine's own MMC host whose card type is "MMC" is soldered-in eMMC (often the
// system disk), never a card; a card in a built-in SD slot is of type "SD".
bool IsBuiltInFlash(bool onMmcHost, const QString& mmcType);

// Whether a udev event of a block device can change the drive list: a disk or partition that
// could be a card or stick came or went, or a disk's media changed. Loop, RAM, mapper, RAID and
// optical devices never can.
bool IsDriveEvent(const QString& action, const QString& name, bool mediaChange);
#endif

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

#ifndef _WIN32
// The volume label of a device node: from devRoot/disk/by-label, else from libblkid (which needs
// read permission). Empty when it has none.
QString VolumeLabel(const QString& deviceNode, const QString& devRoot = QStringLiteral("/dev"));
#endif

// "Drive reading error!" is vague when the cause is known; this names it. NoPermission only when the
// drive exists and reading it was refused (on Windows a volume is read by administrators only);
// NotReady when it cannot be opened for any other reason (missing, no card in the reader).
enum class DriveAccess { Readable, NotReady, NoPermission };
DriveAccess CheckDriveAccess(const QString& drivePath);

} // namespace vellimar
