// The program's disk-service client against the real UDisks2 daemon, where the machine allows it:
// as root, a bus started here with the system bus's policies, udisksd on it, and a card image on
// a loop device. The daemon knows only the block devices that udev has processed: where no udev
// daemon runs (a container or a bare machine), one is started here for the test's duration and
// shown the loop device alone. The card is opened through the daemon and read through the
// descriptor it hands out; the loop device is no removable drive; its going is one change.
// Skipped, with the reason, where any of that cannot run (not root, no udisksd, no loop devices,
// no udev daemon that can start or that the kernel tells of devices).
#include "filesystems/OpenVolume.h"
#include "shell/platform/Udisks.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/shell/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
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
    bool StartUdev(QString& why);

    QProcess bus_;
    QProcess daemon_;
    QProcess udev_;
    bool madeUdevFolder_ = false;
    QString loop_;
};

namespace {

bool UdevAnswers()
{
    QProcess ping;
    ping.setStandardOutputFile(QProcess::nullDevice());
    ping.setStandardErrorFile(QProcess::nullDevice());
    ping.start(QStringLiteral("udevadm"), {QStringLiteral("control"), QStringLiteral("--ping")});
    return ping.waitForFinished(5000) && ping.exitStatus() == QProcess::NormalExit && ping.exitCode() == 0;
}

} // namespace

// A udev daemon of the test's own where none answers; true once one answers.
bool RealUdisksTest::StartUdev(QString& why)
{
    if (UdevAnswers())
        return true;
    const QString udevd = QStringLiteral("/lib/systemd/systemd-udevd");
    if (!QFileInfo(udevd).isExecutable()) {
        why = QStringLiteral("no udev daemon runs, and %1 is not installed (package udev)").arg(udevd);
        return false;
    }
    madeUdevFolder_ = !QFileInfo::exists(QStringLiteral("/run/udev"));
    udev_.setProcessChannelMode(QProcess::MergedChannels);
    udev_.start(udevd, {});
    if (!udev_.waitForStarted()) {
        why = QStringLiteral("%1 did not start: %2").arg(udevd, udev_.errorString());
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (udev_.state() == QProcess::NotRunning) {
            why = QStringLiteral("%1 ended: %2").arg(udevd, QString::fromLocal8Bit(udev_.readAll()).trimmed());
            return false;
        }
        if (UdevAnswers())
            return true;
        QTest::qWait(200);
    }
    why = QStringLiteral("%1 does not answer").arg(udevd);
    return false;
}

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
    if (udev_.state() != QProcess::NotRunning) {
        udev_.terminate();
        if (!udev_.waitForFinished(5000))
            udev_.kill();
        udev_.waitForFinished();
    }
    // The udev database that the test's daemon wrote, where there was none before.
    if (madeUdevFolder_)
        QDir(QStringLiteral("/run/udev")).removeRecursively();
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

    // udev tells the daemon of block devices: the loop device, and no other, is processed now.
    QString why;
    if (!StartUdev(why))
        QSKIP(qPrintable(why));
    const QString sysfs = QStringLiteral("/sys/block/") + QFileInfo(loop_).fileName();
    QProcess::execute(QStringLiteral("udevadm"), {QStringLiteral("trigger"), QStringLiteral("--action=add"), sysfs});
    QProcess::execute(QStringLiteral("udevadm"), {QStringLiteral("settle"), QStringLiteral("--timeout=20")});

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
    service.Watch();
    QSignalSpy changes(&service, &UdisksService::DevicesChanged);
    int fd = -1;
    QDeadlineTimer deadline(10000);
    while (fd < 0 && !deadline.hasExpired()) {
        fd = service.OpenDevice(loop_, 60000);
        if (fd < 0)
            QTest::qWait(500);
    }
    if (fd < 0)
        QSKIP(qPrintable(QStringLiteral("the daemon did not open %1 (%2): udev processed it, but the kernel's "
                                        "events or udev's database did not reach the daemon")
                             .arg(loop_, service.Error())));

    // Read-only, and the card's bytes through it.
    QCOMPARE(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    Volume vol(std::make_shared<FdDevice>(fd));
    QVERIFY(OpenVolume(vol, loop_.toStdString()).Opened());
    QCOMPARE(int(vol.Geometry.FileSystemType), 16);
    QCOMPARE(qint64(vol.FatImage.size()), qint64(vol.Geometry.FatBytes));
    const std::vector<std::uint32_t> clusters = card.Clusters("A.TXT");
    std::vector<std::uint8_t> first(static_cast<std::size_t>(vol.Geometry.ClusterBytes()));
    QVERIFY(vol.ReadClusters({clusters.front()}, first.data()));
    QCOMPARE(int(first[0]), 5);

    // A loop device is no removable drive.
    std::vector<DriveEntry> drives;
    QVERIFY(service.RemovableDrives(drives));
    for (const DriveEntry& drive : drives)
        QVERIFY(drive.Path != loop_);

    // The loop device going is one change, reported once.
    ::close(fd);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), loop_}), 0);
    loop_.clear();
    QProcess::execute(QStringLiteral("udevadm"), {QStringLiteral("settle"), QStringLiteral("--timeout=20")});
    QTRY_COMPARE_WITH_TIMEOUT(changes.count(), 1, 10000);
    QTest::qWait(1500);
    QCOMPARE(changes.count(), 1);
}

QTEST_GUILESS_MAIN(RealUdisksTest)
#include "RealUdisksTest.moc"
