/*
 * Builds the Linux drive list from sysfs and answers questions about single device nodes.
 * RemovableDrives sifts the disks by name, type and bus, swaps a partitioned disk for its
 * partitions, and asks VolumeLabel for the text shown beside each node name. IsDriveEvent uses the
 * same name filter, so a device kept out of the list by its name raises no change either. Nothing
 * is kept between calls: a new list reads sysfs and the labels again.
 */
#include "shell/platform/Drives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <blkid.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vellimar {
namespace {

// A missing or unreadable file gives an empty string, so an absent attribute simply matches none
// of the values tested for. The trimming drops the newline that ends a sysfs value; left in, it
// would make those comparisons fail.
QString ReadSysValue(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.readAll()).trimmed();
}

// Devices that are never memory cards or sticks, whatever their flags say.
bool IsExcludedDisk(const QString& name)
{
    static const char* const prefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"};
    for (const char* prefix : prefixes) {
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// Walks from the disk's device folder up to the root of sysfs and asks each level which bus it
// belongs to: a USB stick or card reader has a "usb" ancestor, an SD slot an "mmc" one.
bool SitsOnRemovableBus(const QString& diskFolder, const QString& sysRoot)
{
    // Entries under block are symbolic links, so only the resolved path has the device's real
    // ancestors. The root is resolved too, for the prefix test to hold, and the size test ends the
    // climb at the root itself.
    const QString root = QFileInfo(sysRoot).canonicalFilePath();
    QString folder = QFileInfo(diskFolder).canonicalFilePath();
    while (!folder.isEmpty() && folder.startsWith(root) && folder.size() > root.size()) {
        const QFileInfo subsystem(folder + QStringLiteral("/subsystem"));
        if (subsystem.isSymLink()) {
            const QString bus = QFileInfo(subsystem.symLinkTarget()).fileName();
            if (bus == QLatin1String("usb") || bus == QLatin1String("mmc") ||
                bus == QLatin1String("memstick"))
                return true;
        }
        folder = QFileInfo(folder).path();
    }
    return false;
}

bool NameOrderLess(const QString& a, const QString& b)
{
    // Length counts before letters: sdz (3) comes before sdaa (4), which plain text order would
    // reverse.
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// udev writes unsafe characters of a label as "\xNN".
QString DecodeUdevName(const QString& encoded)
{
    // Bytes are gathered first and decoded at the end, because one UTF-8 character can span
    // several escapes: "\xc3\xa9" is two bytes but a single letter.
    QByteArray out;
    const QByteArray in = encoded.toUtf8();
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            const int value = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(static_cast<char>(value));
                // The loop's own ++i passes the fourth character: in "A\x20B" the backslash is at
                // 1, i becomes 4, and the next turn reads B at 5.
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

QString ShownName(const QString& nodeName, const QString& label)
{
    return label.isEmpty() ? nodeName : nodeName + QStringLiteral(" (") + label + QLatin1Char(')');
}

} // namespace

bool IsBuiltInFlash(bool onMmcHost, const QString& mmcType)
{
    return onMmcHost && mmcType == QLatin1String("MMC");
}

bool IsDriveEvent(const QString& action, const QString& name, bool mediaChange)
{
    if (name.isEmpty() || IsExcludedDisk(name))
        return false;
    return action == QLatin1String("add") || action == QLatin1String("remove") ||
           (action == QLatin1String("change") && mediaChange);
}

SysfsDriveSource::SysfsDriveSource(QString sysRoot, QString devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot))
{
}

std::vector<DriveEntry> SysfsDriveSource::RemovableDrives()
{
    const QDir blockDir(sysRoot_ + QStringLiteral("/block"));
    QStringList disks = blockDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    std::sort(disks.begin(), disks.end(), NameOrderLess);

    std::vector<DriveEntry> drives;
    for (const QString& disk : disks) {
        if (IsExcludedDisk(disk))
            continue;
        const QString diskFolder = blockDir.filePath(disk);
        // SCSI type 5 is an optical drive: removable, but never a card. Built-in flash is no card
        // either, and its boot and RPMB areas are no volumes at all.
        const QString type = ReadSysValue(diskFolder + QStringLiteral("/device/type"));
        if (type == QLatin1String("5") || IsBuiltInFlash(disk.startsWith(QLatin1String("mmcblk")), type) ||
            disk.contains(QLatin1String("boot")) || disk.endsWith(QLatin1String("rpmb")))
            continue;
        const bool removable = ReadSysValue(diskFolder + QStringLiteral("/removable")) == QLatin1String("1");
        // Either sign is enough: many USB disks report removable as 0 and are recognised only by
        // their bus.
        if (!removable && !SitsOnRemovableBus(diskFolder, sysRoot_))
            continue;

        struct Partition {
            int number;
            QString name;
        };
        std::vector<Partition> partitions;
        const QDir diskDir(diskFolder);
        for (const QString& child : diskDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Only a partition's folder has this file; siblings such as queue or holders give an
            // empty value and are passed over.
            const QString number = ReadSysValue(diskDir.filePath(child) + QStringLiteral("/partition"));
            if (!number.isEmpty())
                partitions.push_back({number.toInt(), child});
        }
        // By number, not by name: as text, sdb10 would land ahead of sdb2.
        std::sort(partitions.begin(), partitions.end(),
                  [](const Partition& a, const Partition& b) { return a.number < b.number; });

        QStringList names;
        if (partitions.empty())
            names << disk;
        for (const Partition& p : partitions)
            names << p.name;
        for (const QString& name : names) {
            const QString node = devRoot_ + QLatin1Char('/') + name;
            drives.push_back({ShownName(name, VolumeLabel(node, devRoot_)), node});
        }
    }
    return drives;
}

QString VolumeLabel(const QString& deviceNode, const QString& devRoot)
{
    const QString node = QFileInfo(deviceNode).canonicalFilePath();
    if (node.isEmpty())
        return {};
    const QDir byLabel(devRoot + QStringLiteral("/disk/by-label"));
    // The links lead to block devices, which are not regular files; QDir::System keeps them in the
    // listing.
    for (const QFileInfo& link : byLabel.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (link.canonicalFilePath() == node)
            return DecodeUdevName(link.fileName());
    }

    // No udev links (or no label there): ask the probe, which reads the device.
    QString label;
    if (blkid_probe probe = blkid_new_probe_from_filename(QFile::encodeName(node).constData())) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
        const char* value = nullptr;
        // The safe probe returns 0 only for one unambiguous result. The value belongs to the
        // probe, so it is copied into label before the probe is freed.
        if (blkid_do_safeprobe(probe) == 0 &&
            blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value)
            label = QString::fromUtf8(value).trimmed();
        blkid_free_probe(probe);
    }
    return label;
}

DriveAccess CheckDriveAccess(const QString& drivePath)
{
    const QByteArray path = QFile::encodeName(drivePath);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return DriveAccess::Readable;
    }
    // errno still holds the reason of the failed open, as no other call comes between.
    return (errno == EACCES || errno == EPERM) ? DriveAccess::NoPermission : DriveAccess::NotReady;
}

} // namespace vellimar
