// A stand-in for the system's disk service on a bus of the test's own, as small as the program's
// use of it: the manager's object tree (GetManagedObjects, InterfacesAdded, InterfacesRemoved),
// block devices, partitions and drives, and Block.OpenDevice handing out a read-only descriptor of
// a card image. The test drives it through a control interface:
//   AddCard(name, node, image, label)  a USB card reader "name" with its disk and one partition
//                                      whose device is `node`, read from the file `image`
//   RemoveCard(name)
//   MountCard(name)                    what mounting the card's partition announces (a job, a
//                                      file system, its mount point): no change of the drives
//   SetMedia(in)                       a card put into (true) or taken out of the slot of the
//                                      reader "Reader_CF" (disk sdx, a card of one volume)
//   Refuse(errorName, message)         every later OpenDevice fails with this error ("" ends it)
// Always there, and never listed: a fixed disk, a loop device, built-in eMMC, the reader
// "Reader_CF" with an empty slot, and a stick the service is told to ignore.
//   StandInUdisks        (connects to the bus named by DBUS_SYSTEM_BUS_ADDRESS)
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMap>
#include <QVariantMap>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using InterfaceProperties = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;

const QString Root = QStringLiteral("/org/freedesktop/UDisks2");
const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString Block = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString Partition = QStringLiteral("org.freedesktop.UDisks2.Partition");
const QString PartitionTable = QStringLiteral("org.freedesktop.UDisks2.PartitionTable");
const QString Drive = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString Control = QStringLiteral("org.vellimar.StandInUdisks");

QVariant Bytes(const QString& node)
{
    return QVariant::fromValue(QFile::encodeName(node) + '\0');
}

QVariant Path(const QString& path)
{
    return QVariant::fromValue(QDBusObjectPath(path));
}

class StandIn : public QDBusVirtualObject {
public:
    explicit StandIn(QDBusConnection bus) : bus_(std::move(bus))
    {
        // Never listed: a built-in disk (a system device), a loop device (on no drive), built-in
        // eMMC (MMC on the machine's own MMC host, which the service does not mark a system
        // device), an empty slot of a card reader, and a block device the service is told to
        // ignore.
        AddDrive(QStringLiteral("Builtin_SSD"), false, QString(), {}, true);
        AddBlock(QStringLiteral("sda"), QStringLiteral("Builtin_SSD"), QStringLiteral("SYSTEM"), quint64(256) << 30,
                 true);
        AddBlock(QStringLiteral("loop0"), QString(), QString(), quint64(1) << 20, false);
        AddDrive(QStringLiteral("eMMC"), false, QStringLiteral("sdio"), {QStringLiteral("flash_mmc")}, true);
        AddBlock(QStringLiteral("mmcblk0"), QStringLiteral("eMMC"), QString(), quint64(32) << 30, false);
        AddDrive(QStringLiteral("Reader_CF"), true, QStringLiteral("usb"), {QStringLiteral("flash_cf")}, false);
        AddBlock(QStringLiteral("sdx"), QStringLiteral("Reader_CF"), QString(), 0, false);
        AddDrive(QStringLiteral("Hidden"), true, QStringLiteral("usb"), {}, true);
        AddBlock(QStringLiteral("sdw"), QStringLiteral("Hidden"), QStringLiteral("HIDDEN"), quint64(1) << 30, false);
        objects_[Root + QStringLiteral("/block_devices/sdw")][Block][QStringLiteral("HintIgnore")] = true;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == ObjectManager && member == QLatin1String("GetManagedObjects")) {
            ManagedObjects tree;
            for (auto it = objects_.cbegin(); it != objects_.cend(); ++it)
                tree[QDBusObjectPath(it.key())] = it.value();
            return connection.send(message.createReply(QVariant::fromValue(tree)));
        }
        if (message.interface() == Block && member == QLatin1String("OpenDevice"))
            return connection.send(OpenDevice(message));
        if (message.interface() == Control && member == QLatin1String("AddCard") && args.size() == 4) {
            AddCard(args[0].toString(), args[1].toString(), args[2].toString(), args[3].toString());
            return connection.send(message.createReply());
        }
        if (message.interface() == Control && member == QLatin1String("RemoveCard") && args.size() == 1) {
            RemoveCard(args[0].toString());
            return connection.send(message.createReply());
        }
        if (message.interface() == Control && member == QLatin1String("MountCard") && args.size() == 1) {
            MountCard(args[0].toString());
            return connection.send(message.createReply());
        }
        if (message.interface() == Control && member == QLatin1String("SetMedia") && args.size() == 1) {
            SetMedia(args[0].toBool());
            return connection.send(message.createReply());
        }
        if (message.interface() == Control && member == QLatin1String("Refuse") && args.size() == 2) {
            refusalName_ = args[0].toString();
            refusalText_ = args[1].toString();
            return connection.send(message.createReply());
        }
        return connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                        QStringLiteral("no %1.%2 here").arg(message.interface(), member)));
    }

private:
    QDBusMessage OpenDevice(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        if (!objects_.contains(message.path()) || !images_.contains(message.path()))
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("no such block device"));
        // The program asks for reading only, with no options: no exclusive access.
        const QVariantMap options = qdbus_cast<QVariantMap>(args.value(1));
        if (args.size() != 2 || args[0].toString() != QLatin1String("r") || !options.isEmpty())
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("expected mode \"r\" and no options"));
        if (!refusalName_.isEmpty())
            return message.createErrorReply(refusalName_, refusalText_);
        const int fd = ::open(QFile::encodeName(images_[message.path()]).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("cannot open the card image"));
        const QDBusUnixFileDescriptor descriptor(fd); // keeps a copy of its own
        ::close(fd);
        return message.createReply(QVariant::fromValue(descriptor));
    }

    // A drive as the service describes one.
    void AddDrive(const QString& name, bool removable, const QString& bus, const QStringList& media, bool mediaIn)
    {
        objects_[Root + QStringLiteral("/drives/") + name][Drive] = {
            {QStringLiteral("Removable"), removable},
            {QStringLiteral("MediaRemovable"), removable},
            {QStringLiteral("MediaAvailable"), mediaIn},
            {QStringLiteral("MediaCompatibility"), media},
            {QStringLiteral("ConnectionBus"), bus},
            {QStringLiteral("Optical"), false}};
    }

    void AddBlock(const QString& name, const QString& drive, const QString& label, quint64 size, bool system)
    {
        objects_[Root + QStringLiteral("/block_devices/") + name][Block] = {
            {QStringLiteral("Device"), Bytes(QStringLiteral("/dev/") + name)},
            {QStringLiteral("Drive"), Path(drive.isEmpty() ? QStringLiteral("/") : Root + QStringLiteral("/drives/") + drive)},
            {QStringLiteral("IdLabel"), label},
            {QStringLiteral("Size"), QVariant::fromValue(size)},
            {QStringLiteral("HintSystem"), system},
            {QStringLiteral("HintIgnore"), false}};
    }

    void AddCard(const QString& name, const QString& node, const QString& image, const QString& label)
    {
        const QString drive = Root + QStringLiteral("/drives/") + name;
        const QString disk = Root + QStringLiteral("/block_devices/") + name;
        const QString partition = disk + QStringLiteral("1");
        const quint64 size = static_cast<quint64>(QFile(image).size());
        // A card reader's drive, its disk and the card's partition arrive apart, as the service
        // announces them.
        Add(drive, {{Drive,
                     {{QStringLiteral("Removable"), true},
                      {QStringLiteral("MediaRemovable"), true},
                      {QStringLiteral("MediaAvailable"), true},
                      {QStringLiteral("MediaCompatibility"), QStringList{QStringLiteral("flash_sd")}},
                      {QStringLiteral("ConnectionBus"), QStringLiteral("usb")},
                      {QStringLiteral("Optical"), false}}}});
        Add(disk, {{Block,
                    {{QStringLiteral("Device"), Bytes(node.left(node.size() - 1))},
                     {QStringLiteral("Drive"), Path(drive)},
                     {QStringLiteral("IdLabel"), QString()},
                     {QStringLiteral("Size"), QVariant::fromValue(size + 1024 * 1024)},
                     {QStringLiteral("HintSystem"), false},
                     {QStringLiteral("HintIgnore"), false}}},
                   {PartitionTable, {{QStringLiteral("Type"), QStringLiteral("dos")}}}});
        Add(partition, {{Block,
                         {{QStringLiteral("Device"), Bytes(node)},
                          {QStringLiteral("Drive"), Path(drive)},
                          {QStringLiteral("IdLabel"), label},
                          {QStringLiteral("Size"), QVariant::fromValue(size)},
                          {QStringLiteral("HintSystem"), false},
                          {QStringLiteral("HintIgnore"), false}}},
                        {Partition, {{QStringLiteral("Number"), 1u}, {QStringLiteral("Table"), Path(disk)}}}});
        images_[partition] = image;
    }

    // What the desktop's mounting of a card makes the service announce: a job object that comes
    // and goes, the partition's new file system interface and its mount point changing.
    void MountCard(const QString& name)
    {
        const QString partition = Root + QStringLiteral("/block_devices/") + name + QStringLiteral("1");
        const QString job = Root + QStringLiteral("/jobs/") + QString::number(++jobs_);
        const QString jobInterface = QStringLiteral("org.freedesktop.UDisks2.Job");
        const QString filesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
        Add(job, {{jobInterface, {{QStringLiteral("Operation"), QStringLiteral("filesystem-mount")}}}});
        QDBusMessage added = QDBusMessage::createSignal(Root, ObjectManager, QStringLiteral("InterfacesAdded"));
        objects_[partition][filesystem] = {{QStringLiteral("MountPoints"), QVariant::fromValue(QStringList())}};
        added << QVariant::fromValue(QDBusObjectPath(partition))
              << QVariant::fromValue(InterfaceProperties{{filesystem, objects_[partition][filesystem]}});
        bus_.send(added);
        SendPropertiesChanged(partition, filesystem, {{QStringLiteral("MountPoints"),
                                                       QVariant::fromValue(QStringList{QStringLiteral("/media/card")})}});
        SendPropertiesChanged(partition, Block, {{QStringLiteral("IdLabel"), QStringLiteral("CANON_DC")}});
        Remove(job);
    }

    // A card taken out of the empty-slot reader's slot or put into it: the drive's media and the
    // disk's size change; no object comes or goes (a card formatted as one volume).
    void SetMedia(bool in)
    {
        const QString drive = Root + QStringLiteral("/drives/Reader_CF");
        const QString disk = Root + QStringLiteral("/block_devices/sdx");
        objects_[drive][Drive][QStringLiteral("MediaAvailable")] = in;
        objects_[disk][Block][QStringLiteral("Size")] = QVariant::fromValue(in ? quint64(64) << 20 : quint64(0));
        SendPropertiesChanged(drive, Drive, {{QStringLiteral("MediaAvailable"), in}});
        SendPropertiesChanged(disk, Block, {{QStringLiteral("Size"), objects_[disk][Block][QStringLiteral("Size")]}});
    }

    void SendPropertiesChanged(const QString& path, const QString& interface, const QVariantMap& changed)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << interface << changed << QStringList();
        bus_.send(signal);
    }

    void Remove(const QString& path)
    {
        QDBusMessage signal = QDBusMessage::createSignal(Root, ObjectManager, QStringLiteral("InterfacesRemoved"));
        signal << QVariant::fromValue(QDBusObjectPath(path)) << QStringList(objects_[path].keys());
        objects_.remove(path);
        images_.remove(path);
        bus_.send(signal);
    }

    void RemoveCard(const QString& name)
    {
        const QString disk = Root + QStringLiteral("/block_devices/") + name;
        for (const QString& path : {disk + QStringLiteral("1"), disk, Root + QStringLiteral("/drives/") + name}) {
            if (objects_.contains(path))
                Remove(path);
        }
    }

    void Add(const QString& path, const InterfaceProperties& interfaces)
    {
        objects_[path] = interfaces;
        QDBusMessage signal = QDBusMessage::createSignal(Root, ObjectManager, QStringLiteral("InterfacesAdded"));
        signal << QVariant::fromValue(QDBusObjectPath(path)) << QVariant::fromValue(interfaces);
        bus_.send(signal);
    }

    QDBusConnection bus_;
    QMap<QString, InterfaceProperties> objects_;
    QMap<QString, QString> images_; // block object -> card image
    QString refusalName_;
    QString refusalText_;
    int jobs_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<InterfaceProperties>();
    qDBusRegisterMetaType<ManagedObjects>();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "StandInUdisks: no bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    StandIn standIn(bus);
    if (!bus.registerVirtualObject(Root, &standIn, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.UDisks2"))) {
        std::fprintf(stderr, "StandInUdisks: cannot serve: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return QCoreApplication::exec();
}
