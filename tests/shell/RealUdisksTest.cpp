// The program's disk-service client against the real UDisks2 daemon, where the machine allows it:
// as root, a bus started here with the system bus's policies, udisksd on it, and a card image on
// a loop device. The card is opened through the daemon and read through the descriptor it hands
// out. Skipped, with the reason, where any of that cannot run (not root, no udisksd, no loop
// devices, no udev to tell the daemon about block devices).
#include "filesystems/Volume.h"
#include "shell/platform/Udisks.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/shell/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace vellimar;

class RealUdisksTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void cardOnALoopDeviceIsOpenedThroughTheDaemon();

private:
    QProcess bus_;
    QProcess daemon_;
    QString loop_;
};

void RealUdisksTest::cleanup()
{
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000))
            daemon_.kill();
    }
    if (bus_.state() != QProcess::NotRunning) {
        bus_.kill();
        bus_.waitForFinished();
    }
    if (!loop_.isEmpty())
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), loop_});
}

void RealUdisksTest::cardOnALoopDeviceIsOpenedThroughTheDaemon()
{
    const QString udisksd = QStringLiteral("/usr/libexec/udisks2/udisksd");
    if (::geteuid() != 0)
        QSKIP("needs root (a loop device and the daemon)");
    if (!QFileInfo(udisksd).isExecutable())
        QSKIP("udisksd is not installed (package udisks2)");

    QTemporaryDir dir;
    vellimar::testing::CardBuilder card(std::filesystem::path(dir.filePath(QStringLiteral("card.img")).toStdString()),
                                        {.FatType = 16, .SizeMiB = 16, .Label = "LOOPCARD"});
    card.Put("A.TXT", std::vector<std::uint8_t>(2000, 5));
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), QStringLiteral("-r"),
                                              QString::fromStdString(card.Image().string())});
    if (!losetup.waitForFinished() || losetup.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("no loop device: ") + QString::fromLocal8Bit(losetup.readAllStandardError()).trimmed()));
    loop_ = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();

    // A system bus of the test's own, with the policies the daemon installs.
    const QString config = vellimar::testing::PrivateBusConfig(dir.path(), true);
    QVERIFY(!config.isEmpty());
    bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
    if (!bus_.waitForStarted())
        QSKIP("dbus-daemon is not installed");
    QTRY_VERIFY_WITH_TIMEOUT(bus_.canReadLine(), 10000);
    const QString address = QString::fromUtf8(bus_.readLine()).trimmed();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    daemon_.setProcessEnvironment(env);
    daemon_.start(udisksd, {QStringLiteral("--replace")});
    QVERIFY(daemon_.waitForStarted());
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("real-udisks"));
    QVERIFY(bus.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")), 20000);

    // The daemon learns of block devices from udev; without it the loop device never appears.
    UdisksService service(bus);
    int fd = -1;
    QDeadlineTimer deadline(10000);
    while (fd < 0 && !deadline.hasExpired()) {
        fd = service.OpenDevice(loop_, 60000);
        if (fd < 0)
            QTest::qWait(500);
    }
    if (fd < 0)
        QSKIP(qPrintable(QStringLiteral("the daemon did not open %1 (%2); udev may not be running here")
                             .arg(loop_, service.Error())));

    // Read-only, and the card's bytes through it.
    QCOMPARE(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    Volume vol(std::make_shared<FdDevice>(fd));
    vol.Geometry.FileSystemType = vol.DetectFileSystem(loop_.toStdString());
    QCOMPARE(int(vol.Geometry.FileSystemType), 16);
    QVERIFY(vol.ReadVolumeGeometry());
    QVERIFY(vol.LoadFatImage());
    const std::vector<std::uint32_t> clusters = card.Clusters("A.TXT");
    std::vector<std::uint8_t> first(static_cast<std::size_t>(vol.Geometry.ClusterBytes()));
    QVERIFY(vol.ReadClusters({clusters.front()}, first.data()));
    QCOMPARE(int(first[0]), 5);

    // A loop device is no removable drive.
    std::vector<DriveEntry> drives;
    QVERIFY(service.RemovableDrives(drives));
    for (const DriveEntry& drive : drives)
        QVERIFY(drive.Path != loop_);
}

QTEST_GUILESS_MAIN(RealUdisksTest)
#include "RealUdisksTest.moc"
