/*
 * Asks the UDisks2 service over D-Bus for the removable drives, has it open devices the user may
 * not read, and tells when the drive list may have changed. Listing and opening each fetch the
 * object tree anew, so no drive is remembered between calls; what stays is the text of the last
 * failure and one timer. Watch has to run before any change is announced, as its signal handlers
 * are what start that timer. The classes at the end add the other ways: a fallback list when the
 * service gives none, and a plain open tried before the service is asked.
 */
#include "shell/platform/Udisks.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QVariantMap>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vellimar {
namespace {

const QString Service = QStringLiteral("org.freedesktop.UDisks2");
const QString ManagerPath = QStringLiteral("/org/freedesktop/UDisks2");
const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString BlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString PartitionInterface = QStringLiteral("org.freedesktop.UDisks2.Partition");
const QString DriveInterface = QStringLiteral("org.freedesktop.UDisks2.Drive");
// Bounds the blocking call in ManagedObjectsOf, which holds up the calling thread while it waits.
constexpr int ListTimeoutMs = 5000;

using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;

void RegisterTypes()
{
    // The static runs the registration once, on the first call. Without it qdbus_cast could not
    // unpack the nested maps of a reply or signal.
    static const bool done = [] {
        qDBusRegisterMetaType<InterfaceProperties>();
        qDBusRegisterMetaType<ManagedObjects>();
        return true;
    }();
    (void)done;
}

// The service's whole object tree, or false with `error` set.
bool ManagedObjectsOf(QDBusConnection& bus, ManagedObjects& objects, QString& error)
{
    RegisterTypes();
    if (!bus.isConnected()) {
        error = bus.lastError().isValid() ? bus.lastError().message()
                                          : QStringLiteral("no connection to the system bus");
        return false;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(Service, ManagerPath, ObjectManager, QStringLiteral("GetManagedObjects"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, ListTimeoutMs);
    // A timeout arrives here too, as an error message. The own text stands in when the reply
    // explains nothing.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error = reply.errorMessage().isEmpty() ? QStringLiteral("no answer from %1").arg(Service)
                                               : reply.errorMessage();
        return false;
    }
    objects = qdbus_cast<ManagedObjects>(reply.arguments().constFirst());
    return true;
}

// "ay" properties end in a NUL.
QString NodeOf(const QVariantMap& block)
{
    // A missing property gives an empty name, which RemovableDrives skips. With the NUL left on,
    // OpenDevice would find no match for its node.
    QByteArray bytes = block.value(QStringLiteral("Device")).toByteArray();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return QFile::decodeName(bytes);
}

// A value that is missing or of another type gives an empty path.
QString PathOf(const QVariant& value)
{
    return value.value<QDBusObjectPath>().path();
}

// Shorter names come first, so sdb sorts before sdaa; plain text order would turn them round.
bool NameOrderLess(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Node /dev/sdb1 with label CARD and 7900000000 bytes gives "sdb1 (CARD, 7.9 GB)"; with no label
// and size 0 just "sdb1". The C locale keeps the number format the same on every system.
QString ShownName(const QString& node, const QString& label, quint64 size)
{
    QStringList details;
    if (!label.isEmpty())
        details << label;
    if (size > 0)
        details << QLocale::c().formattedDataSize(static_cast<qint64>(size), 1, QLocale::DataSizeSIFormat);
    const QString name = QFileInfo(node).fileName();
    return details.isEmpty() ? name : name + QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

// Missing properties do not all count the same way: without HintSystem the device is taken for a
// system one and left out, without MediaAvailable a medium is assumed, and without Size the device
// counts as empty.
bool IsListedBlock(const QVariantMap& block, const QVariantMap& drive)
{
    // The service's own hints: a block device to ignore, or one of the system's (fixed disks; a
    // stick or card, a USB or FireWire disk, and the MMC and memory-stick devices are not).
    if (block.value(QStringLiteral("HintIgnore"), false).toBool() ||
        block.value(QStringLiteral("HintSystem"), true).toBool())
        return false;
    if (drive.value(QStringLiteral("Optical")).toBool())
        return false;
    // Built-in eMMC is an MMC device too, and often the system disk.
    const QStringList media = drive.value(QStringLiteral("MediaCompatibility")).toStringList();
    const bool onMmcHost = drive.value(QStringLiteral("ConnectionBus")).toString() == QLatin1String("sdio");
    if (IsBuiltInFlash(onMmcHost, media.contains(QLatin1String("flash_mmc")) ? QStringLiteral("MMC") : QString()))
        return false;
    // A card reader's empty slot.
    return drive.value(QStringLiteral("MediaAvailable"), true).toBool() &&
           block.value(QStringLiteral("Size")).toULongLong() > 0;
}

// Partitions need no test of their own, since RemovableDrives takes only those that carry the
// Block interface as well.
bool IsDriveChange(const QStringList& interfaces)
{
    return interfaces.contains(BlockInterface) || interfaces.contains(DriveInterface);
}

// These are the two properties by which IsListedBlock tells whether a medium is in.
bool IsMediaChange(const QString& interface, const QStringList& properties)
{
    if (interface == DriveInterface)
        return properties.contains(QStringLiteral("MediaAvailable"));
    if (interface == BlockInterface)
        return properties.contains(QStringLiteral("Size"));
    return false;
}

UdisksService::UdisksService(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    // Each start() sets the wait back to its full length: news at 0, 100 and 250 ms gives one
    // DevicesChanged at about 550 ms.
    changeTimer_.setSingleShot(true);
    // The news of one change (a reader's drive, its disk, the card's partitions) come together.
    changeTimer_.setInterval(300);
    connect(&changeTimer_, &QTimer::timeout, this, &UdisksService::DevicesChanged);
}

// One pass collects disks and partitions separately, a second joins them by the table's path, and
// the result is then sorted and flattened. On failure `drives` is left as it was.
bool UdisksService::RemovableDrives(std::vector<DriveEntry>& drives)
{
    ManagedObjects objects;
    if (!ManagedObjectsOf(bus_, objects, error_))
        return false;

    struct Volume {
        QString node;
        QString label;
        quint64 size = 0;
        uint number = 0;
    };
    struct Disk {
        QString node;
        Volume whole;
        std::vector<Volume> partitions;
    };
    QMap<QString, Disk> disks; // by block object path
    std::vector<std::pair<QString, Volume>> partitions; // table path, partition

    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const InterfaceProperties& interfaces = object.value();
        if (!interfaces.contains(BlockInterface))
            continue;
        const QVariantMap& block = interfaces[BlockInterface];
        const QString drivePath = PathOf(block.value(QStringLiteral("Drive")));
        // An empty string is no valid object path, so a missing Drive is looked up as "/", which
        // D-Bus services use for "none". A block device without a drive is passed over.
        const auto drive = objects.constFind(QDBusObjectPath(drivePath.isEmpty() ? QStringLiteral("/") : drivePath));
        if (drive == objects.cend() || !drive->contains(DriveInterface) ||
            !IsListedBlock(block, drive->value(DriveInterface)))
            continue;
        Volume volume{NodeOf(block), block.value(QStringLiteral("IdLabel")).toString().trimmed(),
                      block.value(QStringLiteral("Size")).toULongLong(), 0};
        if (volume.node.isEmpty())
            continue;
        if (interfaces.contains(PartitionInterface)) {
            const QVariantMap& partition = interfaces[PartitionInterface];
            volume.number = partition.value(QStringLiteral("Number")).toUInt();
            // Held back until all disks are known, so the join does not depend on the order of the
            // objects.
            partitions.emplace_back(PathOf(partition.value(QStringLiteral("Table"))), volume);
        } else {
            disks[object.key().path()] = Disk{volume.node, volume, {}};
        }
    }
    // A partition whose disk was not listed is dropped; without the test, operator[] would create
    // an empty disk for it.
    for (const auto& [table, partition] : partitions) {
        if (disks.contains(table))
            disks[table].partitions.push_back(partition);
    }

    // The map is ordered by object path, so the disks are sorted again by device name.
    std::vector<Disk> ordered(disks.cbegin(), disks.cend());
    std::sort(ordered.begin(), ordered.end(), [](const Disk& a, const Disk& b) {
        return NameOrderLess(QFileInfo(a.node).fileName(), QFileInfo(b.node).fileName());
    });
    drives.clear();
    for (Disk& disk : ordered) {
        // By number, partition 2 comes before 10, which text order would reverse.
        std::sort(disk.partitions.begin(), disk.partitions.end(),
                  [](const Volume& a, const Volume& b) { return a.number < b.number; });
        // A disk with no listed partitions, such as a card with its file system directly on it,
        // stands for itself.
        if (disk.partitions.empty())
            disk.partitions.push_back(disk.whole);
        for (const Volume& volume : disk.partitions)
            drives.push_back({ShownName(volume.node, volume.label, volume.size), volume.node});
    }
    // An empty list is a valid answer too: UdisksDriveSource then does not go to its fallback.
    error_.clear();
    return true;
}

int UdisksService::OpenDevice(const QString& node, int timeoutMs)
{
    ManagedObjects objects;
    if (!ManagedObjectsOf(bus_, objects, error_))
        return -1;

    // The block object whose device is the node (or the node a link such as
    // /dev/disk/by-label/CARD points at).
    const QString canonical = QFileInfo(node).canonicalFilePath();
    QString blockPath;
    for (auto object = objects.cbegin(); object != objects.cend() && blockPath.isEmpty(); ++object) {
        if (!object->contains(BlockInterface))
            continue;
        const QString device = NodeOf(object->value(BlockInterface));
        // The canonical path is empty when the node does not exist; unchecked, it would match a
        // block object that has no device name.
        if (device == node || (!canonical.isEmpty() && device == canonical))
            blockPath = object.key().path();
    }
    if (blockPath.isEmpty()) {
        error_ = QStringLiteral("%1 does not know %2").arg(Service, node);
        return -1;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(Service, blockPath, BlockInterface, QStringLiteral("OpenDevice"));
    // "r" asks for reading only; the empty map means no further options.
    call << QStringLiteral("r") << QVariantMap();
    // The user may take minutes over the password; the window keeps painting, input waits.
    QDBusPendingCallWatcher watcher(bus_.asyncCall(call, timeoutMs));
    if (!watcher.isFinished()) {
        // The reply or the timeout finishes the watcher and so ends this loop. Timers and bus
        // signals are still delivered meanwhile, so DevicesChanged can be emitted before this call
        // returns.
        QEventLoop loop;
        connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    const QDBusMessage reply = watcher.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // The service's own message comes first, then the name of the error, then a fixed text, so
        // a failure never leaves the error empty.
        error_ = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        if (error_.isEmpty())
            error_ = QStringLiteral("no answer from %1").arg(Service);
        return -1;
    }
    const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!descriptor.isValid()) {
        error_ = QStringLiteral("%1 sent no file descriptor").arg(Service);
        return -1;
    }
    // The descriptor object owns its copy; keep one of our own.
    const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    // The duplicate outlives the reply, and its close-on-exec flag keeps it out of programs
    // started later.
    if (fd < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    error_.clear();
    return fd;
}

void UdisksService::Watch()
{
    // A second set of connections would deliver each signal twice. Without a bus the flag stays
    // false, so a later call can still succeed.
    if (watching_ || !bus_.isConnected())
        return;
    watching_ = true;
    // Needed here as well, because a signal may have to be unpacked before any list was fetched.
    RegisterTypes();
    bus_.connect(Service, ManagerPath, ObjectManager, QStringLiteral("InterfacesAdded"), this,
                 SLOT(ObjectAdded(QDBusMessage)));
    bus_.connect(Service, ManagerPath, ObjectManager, QStringLiteral("InterfacesRemoved"), this,
                 SLOT(ObjectRemoved(QDBusMessage)));
    // A card put into a reader, or taken out, changes the reader's drive and disk.
    bus_.connect(Service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(PropertiesChanged(QDBusMessage)));
    // The service starting or going away changes where the list comes from.
    auto* watcher = new QDBusServiceWatcher(Service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Goes through the same timer, so a starting service and the objects it adds are announced
    // together.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { changeTimer_.start(); });
}

bool UdisksService::Running()
{
    // A service the bus could start on demand but has not started yet counts as not running.
    return bus_.isConnected() && bus_.interface() && bus_.interface()->isServiceRegistered(Service);
}

// InterfacesAdded(o path, a{sa{sv}} interfaces)
void UdisksService::ObjectAdded(const QDBusMessage& message)
{
    // The size is tested before args[1] is touched. Only the interface names count, not their
    // properties.
    const QList<QVariant> args = message.arguments();
    if (args.size() == 2 && IsDriveChange(qdbus_cast<InterfaceProperties>(args[1]).keys()))
        changeTimer_.start();
}

// InterfacesRemoved(o path, as interfaces)
void UdisksService::ObjectRemoved(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() == 2 && IsDriveChange(qdbus_cast<QStringList>(args[1])))
        changeTimer_.start();
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated)
void UdisksService::PropertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() != 3)
        return;
    // Invalidated properties come as names without values, so both lists are joined to catch a
    // change sent either way.
    const QStringList properties =
        QStringList(qdbus_cast<QVariantMap>(args[1]).keys()) + qdbus_cast<QStringList>(args[2]);
    if (IsMediaChange(args[0].toString(), properties))
        changeTimer_.start();
}

std::vector<DriveEntry> UdisksDriveSource::RemovableDrives()
{
    std::vector<DriveEntry> drives;
    // False means the service could not be asked; only then, or with no service at all, is the
    // fallback used.
    if (service_ && service_->RemovableDrives(drives))
        return drives;
    return fallback_ ? fallback_->RemovableDrives() : std::vector<DriveEntry>{};
}

DeviceOpener OpenerWithDiskService(std::shared_ptr<UdisksService> service)
{
    // The captured pointer keeps the service alive for as long as the opener exists.
    return [service](const std::string& path) -> std::shared_ptr<RawDevice> {
        // Only a test of the permission: the descriptor is closed again and FileDevice gets the
        // path.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return std::make_shared<FileDevice>(path);
        }
        // errno still belongs to the open above, so no other call may come between them.
        if ((errno != EACCES && errno != EPERM) || !service)
            return std::make_shared<FileDevice>(path); // not there: its reads fail as before
        // This can wait for the password up to DefaultOpenTimeoutMs, ten minutes.
        const int opened = service->OpenDevice(QFile::decodeName(QByteArray::fromStdString(path)));
        if (opened < 0)
            return nullptr;
        return std::make_shared<FdDevice>(opened);
    };
}

} // namespace vellimar
