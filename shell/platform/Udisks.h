// The system's disk service (UDisks2) on the system bus. Desktops let it decide who may read a
// whole disk: it opens the card's device read-only on the user's behalf after asking for the
// administrator's password once through the desktop's own dialog, so the program needs neither
// root nor the disk group (which could write every disk). It also knows the removable drives,
// their labels and sizes, and announces drives that come and go.
#pragma once

#include "shell/platform/Drives.h"
#include "volume/Device.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMap>
#include <QVariantMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace vellimar {

using InterfaceProperties = QMap<QString, QVariantMap>;

// Whether the drive list shows a block device of the service (its Block properties, and its
// Drive's): not to be ignored, no system device, not optical, not built-in flash (IsBuiltInFlash:
// the service tells the MMC host by ConnectionBus "sdio" and the type "MMC" by MediaCompatibility
// "flash_mmc"), with media in.
bool IsListedBlock(const QVariantMap& block, const QVariantMap& drive);

// Whether objects that came or went with these interfaces are a change of the drive list (a
// drive or a block device), and whether changed properties of one are (media in or out).
bool IsDriveChange(const QStringList& interfaces);
bool IsMediaChange(const QString& interface, const QStringList& properties);

class UdisksService : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultOpenTimeoutMs = 10 * 60 * 1000; // the user is typing a password

    explicit UdisksService(const QDBusConnection& bus = QDBusConnection::systemBus(),
                           QObject* parent = nullptr);

    // The removable drives the service knows, by IsListedBlock; a disk with partitions by its
    // partitions, one without by itself; shown as
    // "sdb1 (LABEL, 7.9 GB)". False when the service could not be asked (not installed, not
    // running, no system bus): the caller then lists the drives some other way.
    bool RemovableDrives(std::vector<DriveEntry>& drives);

    // Opens the block device `node` read-only through the service (no exclusive access: a card
    // the desktop has mounted is read as it is). The service may ask for the administrator's
    // password first; the window keeps painting meanwhile, and input waits. Returns a descriptor
    // that belongs to the caller, or -1 with Error() naming the cause.
    int OpenDevice(const QString& node, int timeoutMs = DefaultOpenTimeoutMs);
    QString Error() const { return error_; }

    // Follows the drives and block devices that come and go, and the media that come into a
    // drive or leave it (and the service starting or stopping): DevicesChanged follows once for
    // the news of one change. Other objects (jobs, file systems mounted) are no change.
    void Watch();

    // The service answers on the bus.
    bool Running();

signals:
    void DevicesChanged();

private slots:
    void ObjectAdded(const QDBusMessage& message);
    void ObjectRemoved(const QDBusMessage& message);
    void PropertiesChanged(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    QString error_;
    QTimer changeTimer_;
    bool watching_ = false;
};

// The drives from the disk service where it answers, else from the fallback (sysfs).
class UdisksDriveSource final : public DriveSource {
public:
    UdisksDriveSource(std::shared_ptr<UdisksService> service, std::unique_ptr<DriveSource> fallback)
        : service_(std::move(service)), fallback_(std::move(fallback)) {}
    std::vector<DriveEntry> RemovableDrives() override;

private:
    std::shared_ptr<UdisksService> service_;
    std::unique_ptr<DriveSource> fallback_;
};

// How the window opens drives: a node the user may read is read directly as before (opened inside
// each read); one refused for lack of permission (EACCES, EPERM) is opened once through the disk
// service and read through that descriptor until the scan lets go of it. Null when the service
// did not open it; the service's Error() says why.
DeviceOpener OpenerWithDiskService(std::shared_ptr<UdisksService> service);

} // namespace vellimar
