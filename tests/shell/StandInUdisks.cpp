// A stand-in for the system's disk service on a bus of the test's own, as small as the program's
// use of it: the manager's object tree (GetManagedObjects, InterfacesAdded, InterfacesRemoved),
// block devices, partitions and drives, and Block.OpenDevice handing out a read-only descriptor of
// a card image. The test drives it through a control interface:
//   AddCard(name, node, image, label)  a USB card reader "name" with its disk and one partition
//                                      whose device is `node`, read from the file `image`
//   RemoveCard(name)
//   Refuse(errorName, message)         every later OpenDevice fails with this error ("" ends it)
// A fixed disk and a loop device are always there; they are no removable drives.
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
        // A built-in disk and a loop device: the first not removable, the second on no drive.
        const QString fixedDrive = Root + QStringLiteral("/drives/Builtin_SSD");
        objects_[fixedDrive][Drive] = {{QStringLiteral("Removable"), false},
                                       {QStringLiteral("MediaRemovable"), false},
                                       {QStringLiteral("ConnectionBus"), QString()},
                                       {QStringLiteral("Optical"), false}};
        objects_[Root + QStringLiteral("/block_devices/sda")][Block] = {
            {QStringLiteral("Device"), Bytes(QStringLiteral("/dev/sda"))},
            {QStringLiteral("Drive"), Path(fixedDrive)},
            {QStringLiteral("IdLabel"), QStringLiteral("SYSTEM")},
            {QStringLiteral("Size"), QVariant::fromValue(quint64(256) << 30)}};
        objects_[Root + QStringLiteral("/block_devices/loop0")][Block] = {
            {QStringLiteral("Device"), Bytes(QStringLiteral("/dev/loop0"))},
            {QStringLiteral("Drive"), Path(QStringLiteral("/"))},
            {QStringLiteral("IdLabel"), QString()},
            {QStringLiteral("Size"), QVariant::fromValue(quint64(1) << 20)}};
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

    void AddCard(const QString& name, const QString& node, const QString& image, const QString& label)
    {
        const QString drive = Root + QStringLiteral("/drives/") + name;
        const QString disk = Root + QStringLiteral("/block_devices/") + name;
        const QString partition = disk + QStringLiteral("1");
        const quint64 size = static_cast<quint64>(QFile(image).size());
        Add(drive, {{Drive,
                     {{QStringLiteral("Removable"), true},
                      {QStringLiteral("MediaRemovable"), true},
                      {QStringLiteral("ConnectionBus"), QStringLiteral("usb")},
                      {QStringLiteral("Optical"), false}}}});
        Add(disk, {{Block,
                    {{QStringLiteral("Device"), Bytes(node.left(node.size() - 1))},
                     {QStringLiteral("Drive"), Path(drive)},
                     {QStringLiteral("IdLabel"), QString()},
                     {QStringLiteral("Size"), QVariant::fromValue(size + 1024 * 1024)}}},
                   {PartitionTable, {{QStringLiteral("Type"), QStringLiteral("dos")}}}});
        Add(partition, {{Block,
                         {{QStringLiteral("Device"), Bytes(node)},
                          {QStringLiteral("Drive"), Path(drive)},
                          {QStringLiteral("IdLabel"), label},
                          {QStringLiteral("Size"), QVariant::fromValue(size)}}},
                        {Partition, {{QStringLiteral("Number"), 1u}, {QStringLiteral("Table"), Path(disk)}}}});
        images_[partition] = image;
    }

    void RemoveCard(const QString& name)
    {
        const QString disk = Root + QStringLiteral("/block_devices/") + name;
        for (const QString& path : {disk + QStringLiteral("1"), disk, Root + QStringLiteral("/drives/") + name}) {
            if (!objects_.contains(path))
                continue;
            QDBusMessage signal = QDBusMessage::createSignal(Root, ObjectManager, QStringLiteral("InterfacesRemoved"));
            signal << QVariant::fromValue(QDBusObjectPath(path)) << QStringList(objects_[path].keys());
            objects_.remove(path);
            images_.remove(path);
            bus_.send(signal);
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
