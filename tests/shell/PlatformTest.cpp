// The platform layer under the main window: the drive list read from sysfs, the check that keeps
// the save folder off the card, the permission check, the single-instance channel, the data folder
// and the search animation.
#include "dialogs/Unit2a.h"
#include "shell/CommandLine.h"
#include "shell/platform/Drives.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/ShellLaunch.h"
#include "shell/platform/SingleInstance.h"
#include "shell/platform/Udisks.h"
#include "texts/LanguageChoice.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLockFile>
#include <QMovie>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellimar;

namespace {

// A made-up sysfs: /sys/devices/... folders, /sys/block links to them, bus links.
class FakeSys {
public:
    // The bus folders are made up front because each disk's subsystem link points at one of them.
    // The caller's temporary folder owns the whole tree and removes it, so a FakeSys must not be
    // used after that folder has gone.
    explicit FakeSys(const QString& root) : root_(root)
    {
        QDir(root_).mkpath(QStringLiteral("sys/block"));
        QDir(root_).mkpath(QStringLiteral("sys/bus/usb"));
        QDir(root_).mkpath(QStringLiteral("sys/bus/mmc"));
        QDir(root_).mkpath(QStringLiteral("sys/bus/scsi"));
        QDir(root_).mkpath(QStringLiteral("dev"));
    }
    QString Sys() const { return root_ + QStringLiteral("/sys"); }
    QString Dev() const { return root_ + QStringLiteral("/dev"); }

    // A disk below `parentPath` (relative to sys/devices); `bus` marks one ancestor's subsystem.
    void AddDisk(const QString& name, const QString& parentPath, const QString& bus, bool removable,
                 const QStringList& partitions = {}, const QString& type = {})
    {
        // The bus link sits on the parent device, not on the disk. For sdc below pci0/usb2/2-1 the
        // disk folder is devices/pci0/usb2/2-1/block/sdc and the link is
        // devices/pci0/usb2/2-1/subsystem, so the bus is found only by going up from the disk.
        const QString device = Sys() + QStringLiteral("/devices/") + parentPath;
        const QString disk = device + QStringLiteral("/block/") + name;
        QDir().mkpath(disk);
        if (!bus.isEmpty())
            QFile::link(Sys() + QStringLiteral("/bus/") + bus, device + QStringLiteral("/subsystem"));
        Write(disk + QStringLiteral("/removable"), removable ? "1\n" : "0\n");
        QDir().mkpath(disk + QStringLiteral("/device"));
        // Without a type the file is left out altogether, so a reader also meets disks that have
        // no type to read.
        if (!type.isEmpty())
            Write(disk + QStringLiteral("/device/type"), type.toLatin1() + "\n");
        for (const QString& p : partitions) {
            QDir().mkpath(disk + QLatin1Char('/') + p);
            // The digits after the last non-digit are the partition number: in mmcblk0p1 that is
            // the p at index 7, which leaves "1", and sdc2 gives "2". The 0 in mmcblk0 is not
            // picked up.
            const QString number = p.mid(p.lastIndexOf(QRegularExpression(QStringLiteral("[^0-9]"))) + 1);
            Write(disk + QLatin1Char('/') + p + QStringLiteral("/partition"), number.toLatin1() + "\n");
        }
        // As in the real sysfs, the entry in /sys/block is only a link to the disk's folder among
        // the devices.
        QFile::link(disk, Sys() + QStringLiteral("/block/") + name);
    }

    // The label is used as the link's file name just as given, so a caller passes it already
    // escaped. The node is an empty ordinary file, there to give the link a target.
    void AddLabel(const QString& label, const QString& node)
    {
        QDir().mkpath(Dev() + QStringLiteral("/disk/by-label"));
        Write(Dev() + QLatin1Char('/') + node, "");
        QFile::link(Dev() + QLatin1Char('/') + node, Dev() + QStringLiteral("/disk/by-label/") + label);
    }

private:
    // A failed check here marks the running test as failed but returns only from this function, so
    // the caller goes on building the tree.
    static void Write(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString root_;
};

// The order is kept, so one comparison checks both which drives are listed and how they are
// sorted.
QStringList Names(const std::vector<DriveEntry>& drives)
{
    QStringList names;
    for (const DriveEntry& d : drives)
        names << d.Name;
    return names;
}

} // namespace

class PlatformTest : public QObject {
    Q_OBJECT
private slots:
    void drivesFromSysfs();
    void drivesFromTheDiskService_data();
    void drivesFromTheDiskService();
    void driveEventsOfUdev_data();
    void driveEventsOfUdev();
    void commandLine_data();
    void commandLine();
    void wrongOptionWithoutADisplay();
    void openerOutcomes_data();
    void openerOutcomes();
    void startWithoutADisplay_data();
    void startWithoutADisplay();
    void drivePathIsTheDeviceNode();
    void imageDriveAheadOfTheOthers();
    void driveWithoutReadPermission();
    void secondCopyWakesTheFirst();
    void secondProgramStartExitsAndWakes();
    void copiesStartedTogetherMakeOneWindow();
    void dataFolderBesideTheProgram();
    void searchAnimationLoopsAtPosition70();
    void versionOfTheProgramIsTheAboutDialogs();
};

// A disk with partitions is listed by them, one without is listed as itself. The disks and the
// partitions of sdc are added out of order, so the sorted result has to come from the drive
// source. sdc has no removable flag and gets in by its USB bus, sdb by its flag.
void PlatformTest::drivesFromSysfs()
{
    QTemporaryDir tmp;
    FakeSys sys(tmp.path());
    // A USB card reader with a partitioned card, listed by its partitions in number order.
    sys.AddDisk(QStringLiteral("sdc"), QStringLiteral("pci0/usb2/2-1"), QStringLiteral("usb"), false,
                {QStringLiteral("sdc2"), QStringLiteral("sdc1")});
    // A card formatted as one volume, removable flag set, on the SCSI bus.
    sys.AddDisk(QStringLiteral("sdb"), QStringLiteral("pci0/host1/target1"), QStringLiteral("scsi"), true);
    // An SD slot on the MMC bus.
    sys.AddDisk(QStringLiteral("mmcblk0"), QStringLiteral("platform/mmc0/mmc0:0001"), QStringLiteral("mmc"), false,
                {QStringLiteral("mmcblk0p1")}, QStringLiteral("SD"));
    // Never listed: the fixed system disk, an optical drive, a loop device, built-in eMMC.
    sys.AddDisk(QStringLiteral("sda"), QStringLiteral("pci0/ata1"), QStringLiteral("scsi"), false,
                {QStringLiteral("sda1")});
    // This drive and the loop device below carry the removable flag, so the flag alone must not be
    // enough to be listed.
    sys.AddDisk(QStringLiteral("sr0"), QStringLiteral("pci0/ata2"), QStringLiteral("scsi"), true, {}, QStringLiteral("5"));
    sys.AddDisk(QStringLiteral("loop0"), QStringLiteral("virtual"), {}, true);
    // It sits on the same bus as mmcblk0 and is likewise not flagged removable; the type text, MMC
    // instead of SD, tells the built-in chip from a card.
    sys.AddDisk(QStringLiteral("mmcblk1"), QStringLiteral("platform/mmc1/mmc1:0001"), QStringLiteral("mmc"), false,
                {}, QStringLiteral("MMC"));
    // \x20 is how udev writes a space in a link name, so the list has to show "CANON DC". sdc2
    // gets no label and is expected under its bare name.
    sys.AddLabel(QStringLiteral("CANON\\x20DC"), QStringLiteral("sdc1"));

    // Both roots are passed in, so the list is read from the made-up tree and not from the machine
    // that runs the test.
    SysfsDriveSource source(sys.Sys(), sys.Dev());
    // Disks in name order (shorter names first, as the kernel counts), partitions in number order.
    QCOMPARE(Names(source.RemovableDrives()),
             (QStringList{QStringLiteral("sdb"), QStringLiteral("sdc1 (CANON DC)"), QStringLiteral("sdc2"),
                          QStringLiteral("mmcblk0p1")}));
}

// The disk service's hints decide, and built-in eMMC is left out by the same rule as in sysfs.
void PlatformTest::drivesFromTheDiskService_data()
{
    QTest::addColumn<QVariantMap>("block");
    QTest::addColumn<QVariantMap>("drive");
    QTest::addColumn<bool>("listed");
    // Builds the block device's properties under the names the disk service uses. The size goes in
    // through fromValue so that the variant holds a quint64.
    const auto block = [](bool system, bool ignore, quint64 size) {
        return QVariantMap{{QStringLiteral("HintSystem"), system}, {QStringLiteral("HintIgnore"), ignore},
                           {QStringLiteral("Size"), QVariant::fromValue(size)}};
    };
    const auto drive = [](const QString& bus, const QString& media, bool mediaIn, bool optical = false) {
        return QVariantMap{{QStringLiteral("ConnectionBus"), bus},
                           {QStringLiteral("MediaCompatibility"), QStringList{media}},
                           {QStringLiteral("MediaAvailable"), mediaIn},
                           {QStringLiteral("Optical"), optical}};
    };
    // One gigabyte is 2^30 bytes. The type is 64 bits wide because the rows multiply it: 256 * gb
    // is 2^38, far beyond a 32-bit number.
    const quint64 gb = quint64(1) << 30;
    QTest::newRow("USB stick") << block(false, false, 8 * gb) << drive("usb", "thumb", true) << true;
    // This row and the next two belong together: flash_sd on sdio is listed, flash_mmc on usb is
    // listed, and only flash_mmc on sdio is left out. Neither the bus nor the kind of media
    // decides alone.
    QTest::newRow("SD card in a built-in slot") << block(false, false, 8 * gb) << drive("sdio", "flash_sd", true) << true;
    QTest::newRow("MMC card in a USB reader") << block(false, false, gb) << drive("usb", "flash_mmc", true) << true;
    QTest::newRow("built-in eMMC") << block(false, false, 32 * gb) << drive("sdio", "flash_mmc", true) << false;
    // Only the system hint speaks against this disk, as it has media and a size. In the next row
    // the ignore hint does the same for what is otherwise a USB stick.
    QTest::newRow("system disk") << block(true, false, 256 * gb) << drive("", "", true) << false;
    QTest::newRow("ignored") << block(false, true, gb) << drive("usb", "thumb", true) << false;
    QTest::newRow("empty slot") << block(false, false, 0) << drive("usb", "flash_cf", false) << false;
    // The size is not zero here, so a check of the size alone would list a reader whose card has
    // been taken out.
    QTest::newRow("no media, stale size") << block(false, false, gb) << drive("usb", "flash_cf", false) << false;
    QTest::newRow("optical") << block(false, false, gb) << drive("usb", "optical_cd", true, true) << false;
}

// The rule works on plain property maps, so it is tested without a running disk service.
void PlatformTest::drivesFromTheDiskService()
{
    QFETCH(QVariantMap, block);
    QFETCH(QVariantMap, drive);
    QFETCH(bool, listed);
    QCOMPARE(IsListedBlock(block, drive), listed);
}

// An add or remove counts by the device's name alone, while a change counts only when the media
// changed as well: sdc appears below with both values, and only the one with new media is a drive
// event.
void PlatformTest::driveEventsOfUdev_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("mediaChange");
    QTest::addColumn<bool>("change");
    QTest::newRow("stick plugged in") << "add" << "sdb" << false << true;
    QTest::newRow("its partition") << "add" << "sdb1" << false << true;
    QTest::newRow("card pulled out") << "remove" << "mmcblk0p1" << false << true;
    QTest::newRow("card into a reader") << "change" << "sdc" << true << true;
    QTest::newRow("other change") << "change" << "sdc" << false << false;
    // From here on the name rules the device out, whatever the action. The optical row even
    // reports a media change and still does not count.
    QTest::newRow("loop device") << "add" << "loop3" << false << false;
    QTest::newRow("mapper") << "remove" << "dm-1" << false << false;
    QTest::newRow("zram") << "add" << "zram0" << false << false;
    QTest::newRow("optical") << "change" << "sr0" << true << false;
    QTest::newRow("raid") << "add" << "md127" << false << false;
}

void PlatformTest::driveEventsOfUdev()
{
    QFETCH(QString, action);
    QFETCH(QString, name);
    QFETCH(bool, mediaChange);
    QFETCH(bool, change);
    QCOMPARE(IsDriveEvent(action, name, mediaChange), change);
}

// The action is kept as an int so that the enum needs no registration as a meta type. The error
// text is empty in every row whose action is not Error.
void PlatformTest::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("error");
    using A = CommandLine::Action;
    QTest::newRow("nothing") << QStringList{} << int(A::Run) << QString();
    // "offscreen" is the value of -platform and must be taken together with it; left over, it
    // would be reported as a stray word like card.img in the last row.
    QTest::newRow("toolkit's options") << QStringList{"-platform", "offscreen", "-reverse", "-style=fusion"}
                                       << int(A::Run) << QString();
    QTest::newRow("help") << QStringList{"--help"} << int(A::Help) << QString();
    QTest::newRow("-h") << QStringList{"-h"} << int(A::Help) << QString();
    QTest::newRow("version") << QStringList{"-v"} << int(A::Version) << QString();
    QTest::newRow("data folder") << QStringList{"--data-folder"} << int(A::DataFolder) << QString();
    QTest::newRow("unknown") << QStringList{"--bogus"} << int(A::Error) << QString("Unknown option 'bogus'.");
    QTest::newRow("drive without path") << QStringList{"--drive"} << int(A::Error)
                                        << QString("Missing value after '--drive'.");
    QTest::newRow("not a file") << QStringList{"--drive", "/no/such.img"} << int(A::Error)
                                << QString("/no/such.img is not a file");
    QTest::newRow("language") << QStringList{"--language", "Deutsch"} << int(A::Run) << QString();
    // The expected text is put together from LanguageNames(), so a language added later does not
    // break this row.
    QTest::newRow("no such language") << QStringList{"--language", "Klingon"} << int(A::Error)
                                      << QString("no language Klingon; one of " + LanguageNames().join(", "));
    QTest::newRow("stray word") << QStringList{"card.img"} << int(A::Error)
                                << QString("unexpected argument 'card.img' (a card image is given with --drive)");
}

void PlatformTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, error);
    // The first entry stands for the program's name, as in argv; without it the first real
    // argument would be taken for the name.
    const CommandLine line = ReadCommandLine(QStringList{QStringLiteral("vellimar")} + arguments);
    QCOMPARE(int(line.What), action);
    QCOMPARE(line.Error, error);
}

// Without a display, a mistake on the command line is reported as one, not as the display's.
void PlatformTest::wrongOptionWithoutADisplay()
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Removed too, because the test itself may be run with a platform such as offscreen set, and
    // the child would then need no display at all. Only the child's copy of the environment
    // changes.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VELLIMAR_PROGRAM), {QStringLiteral("--bogus")});
    QVERIFY(program.waitForFinished(30000));
    // Qt aborts a program that cannot open a display, which would show here as a crash. A normal
    // exit with code 2 means the arguments were judged before that.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(program.readAllStandardError()),
             QStringLiteral("vellimar: Unknown option 'bogus'.\nTry 'vellimar --help'.\n"));
}

void PlatformTest::openerOutcomes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("script"); // for sh -c
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("error"); // its start where it goes on with the program's own words
    QTest::newRow("ends with 0") << "sh" << "exit 0" << true << "";
    QTest::newRow("still running: the browser itself") << "sh" << "sleep 3" << true << "";
    QTest::newRow("fails with its reason") << "sh"
                                           << "echo starting >&2; echo \"no method available for 'x'\" >&2; exit 3"
                                           << false << "no method available for 'x'";
    QTest::newRow("fails without a word") << "sh" << "exit 4" << false << "sh: exit status 4";
    // xdg-open names the address it was given: that part goes, the user is shown the folder anyway.
    QTest::newRow("its argument left out") << "sh" << "echo \"xdg-open: no method for opening '$0'\" >&2; exit 3"
                                           << false << "xdg-open: no method for opening";
    QTest::newRow("not there") << "/nonexistent/xdg-open" << "" << false << "/nonexistent/xdg-open: ";
}

// What the file browser's opener answered is kept: a start, or why none.
void PlatformTest::openerOutcomes()
{
    QFETCH(QString, program);
    QFETCH(QString, script);
    QFETCH(bool, started);
    QFETCH(QString, error);
    QElapsedTimer clock;
    clock.start();
    // "$0" of the script is its first argument after it, as the opener's address is.
    const QString address = QStringLiteral("file:///home/user/Restored%20Files/");
    const LaunchResult result = RunOpener(
        program, script.isEmpty() ? QStringList{} : QStringList{QStringLiteral("-c"), script, address}, 300);
    QVERIFY(clock.elapsed() < 2500); // a program that goes on running is not waited for
    QCOMPARE(result.Started, started);
    if (started)
        QVERIFY(result.Error.isEmpty());
    else
        QVERIFY2(result.Error.startsWith(error) && result.Error.size() > 0, qPrintable(result.Error));
    QVERIFY2(!result.Error.contains(address), qPrintable(result.Error));
}

void PlatformTest::startWithoutADisplay_data()
{
    QTest::addColumn<QString>("platform"); // null: unset
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::newRow("nothing set") << QString() << QString() << QString();
    QTest::newRow("both empty") << QString() << QString("") << QString("");
    QTest::newRow("X11 chosen, no X display") << QString("xcb") << QString() << QString("wayland-0");
}

// The window's start without a display says what it needs and what to use instead; no abort.
void PlatformTest::startWithoutADisplay()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (!platform.isNull())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isNull())
        env.insert(QStringLiteral("DISPLAY"), display);
    if (!wayland.isNull())
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VELLIMAR_PROGRAM), {});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    const QString error = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(error.startsWith(QStringLiteral("vellimar: no display")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("desktop session")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("vellimar-cli --mode")), qPrintable(error));
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

// The path is the device folder plus the partition's name. No file is made for sdb1 in that
// folder, so listing a drive must not depend on its node being there.
void PlatformTest::drivePathIsTheDeviceNode()
{
    QTemporaryDir tmp;
    FakeSys sys(tmp.path());
    sys.AddDisk(QStringLiteral("sdb"), QStringLiteral("pci0/usb1/1-1"), QStringLiteral("usb"), false,
                {QStringLiteral("sdb1")});
    const std::vector<DriveEntry> drives = SysfsDriveSource(sys.Sys(), sys.Dev()).RemovableDrives();
    QCOMPARE(drives.size(), std::size_t{1});
    QCOMPARE(drives[0].Path, sys.Dev() + QStringLiteral("/sdb1"));
}

void PlatformTest::imageDriveAheadOfTheOthers()
{
    QTemporaryDir tmp;
    FakeSys sys(tmp.path());
    sys.AddDisk(QStringLiteral("sdb"), QStringLiteral("pci0/usb1/1-1"), QStringLiteral("usb"), false);
    // The fixed entries come first, followed by those of the source handed over here, which the
    // FixedDriveSource owns from now on. The image file is never created: its entry is made from
    // the path alone, with the file name as the name shown.
    FixedDriveSource source({ImageDriveEntry(tmp.filePath(QStringLiteral("card.img")))},
                            std::make_unique<SysfsDriveSource>(sys.Sys(), sys.Dev()));
    const std::vector<DriveEntry> drives = source.RemovableDrives();
    QCOMPARE(Names(drives), (QStringList{QStringLiteral("card.img"), QStringLiteral("sdb")}));
    QCOMPARE(drives[0].Path, tmp.filePath(QStringLiteral("card.img")));
}

void PlatformTest::driveWithoutReadPermission()
{
    QTemporaryDir tmp;
    const QString node = tmp.filePath(QStringLiteral("sdz1"));
    QFile file(node);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Only the owner's write bit is left, so even the user who owns the file may not read it.
    QVERIFY(QFile::setPermissions(node, QFileDevice::WriteOwner));
    QCOMPARE(CheckDriveAccess(tmp.filePath(QStringLiteral("missing"))), DriveAccess::NotReady);

    if (::getuid() != 0) {
        QCOMPARE(CheckDriveAccess(node), DriveAccess::NoPermission);
        return;
    }
    // Root reads everything; the check is made as an ordinary user in a child process.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    // Qt makes temporary folders for their owner only, so the folder was opened to 0755 first;
    // otherwise the ordinary user could not even reach the node. The child must leave through
    // _exit, because a normal return would run the destructors and delete the folder the parent
    // still uses.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to go first: once setuid has given up root, setgid is no longer allowed.
        // Exit code 3 means the change of user failed, 0 the expected answer and 1 a wrong one.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(CheckDriveAccess(node) == DriveAccess::NoPermission ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        QSKIP("cannot change to an ordinary user here");
    QCOMPARE(WEXITSTATUS(status), 0);
}

void PlatformTest::secondCopyWakesTheFirst()
{
    QTemporaryDir tmp;
    const QString channel = tmp.filePath(QStringLiteral("vellimar.sock"));
    // The waking copy waits for the answer, which needs this thread's event loop: it runs apart.
    const auto wakeFromAnotherThread = [&channel] {
        // Both threads use this flag while they run, so it is atomic. The plain bool beside it is
        // read only after join, when the other thread has finished writing.
        std::atomic<bool> done{false};
        bool answered = false;
        std::thread waker([&] {
            answered = SingleInstance(channel).WakeRunningCopy(3000);
            done = true;
        });
        // qWaitFor keeps handling events, which lets the first copy answer. Its 10 seconds outlast
        // the waker's own 3, and the join must come before the return because the thread refers to
        // local variables.
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 10000);
        waker.join();
        return finished && answered;
    };

    // Held by pointer so that the test can end the first copy halfway and see what becomes of its
    // lock.
    auto first = std::make_unique<SingleInstance>(channel);
    SingleInstance second(channel);
    QCOMPARE(first->TakeLock(), SingleInstance::Claim::Taken);
    // Before the first copy listens, the second is refused the lock: it never listens itself.
    QCOMPARE(second.TakeLock(), SingleInstance::Claim::HeldElsewhere);
    QVERIFY(!wakeFromAnotherThread()); // nobody listens yet
    QVERIFY(first->Listen());
    QSignalSpy woken(first.get(), &SingleInstance::WakeUpRequested);
    QVERIFY(wakeFromAnotherThread());
    QCOMPARE(woken.count(), 1);

    // A copy that stops listening takes no more requests; once it has gone, its lock is free.
    first->StopListening();
    QVERIFY(!wakeFromAnotherThread());
    QCOMPARE(woken.count(), 1);
    // Not listening is not the same as being gone: the lock stays with the first copy until the
    // object is destroyed.
    QCOMPARE(second.TakeLock(), SingleInstance::Claim::HeldElsewhere);
    first.reset();
    QCOMPARE(second.TakeLock(), SingleInstance::Claim::Taken);
}

// The real program, started with `--drive card.img` while "a first copy" (this test) holds the
// user's lock and channel: it hands over the image, by its absolute path, and leaves.
void PlatformTest::secondProgramStartExitsAndWakes()
{
    QTemporaryDir runtime;
    QTemporaryDir work;
    // The space in the name shows that the argument arrives as one piece and is not split on the
    // way.
    QFile image(work.filePath(QStringLiteral("card 1.img")));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.close();
    // Set before the channel name is worked out, and given to the child below as well, so that
    // both sides arrive at the same channel inside this temporary folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    SingleInstance first(DefaultInstanceChannel());
    QVERIFY(first.Channel().startsWith(runtime.path()));
    QCOMPARE(first.Begin(), SingleInstance::Start::First);
    QSignalSpy woken(&first, &SingleInstance::WakeUpRequested);

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    // The image is given by its bare name, which can be found only from this folder. The test runs
    // in another one, so the second copy has to turn the name into a full path before handing it
    // over.
    second.setWorkingDirectory(work.path());
    QElapsedTimer clock;
    clock.start();
    second.start(QStringLiteral(VELLIMAR_PROGRAM), {QStringLiteral("--drive"), QStringLiteral("card 1.img")});
    QVERIFY(second.waitForStarted());
    // The event loop must run for the request to arrive while the second copy waits.
    QVERIFY(woken.wait(5000));
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(clock.elapsed() >= 500, "the second copy waits about half a second before it leaves");
    // The first recorded signal and its first argument, the list of arguments to pass on.
    const QStringList handed = woken.constFirst().constFirst().toStringList();
    QCOMPARE(handed, (QStringList{QStringLiteral("--drive"), QFileInfo(image).absoluteFilePath()}));
    // What the running copy reads from them.
    QCOMPARE(ReadCommandLine(QStringList{QStringLiteral("vellimar")} + handed).Images,
             QStringList{QFileInfo(image).absoluteFilePath()});
    // The folder the variable names is deleted when this function returns, and later tests share
    // this environment.
    qunsetenv("XDG_RUNTIME_DIR");
}

void PlatformTest::copiesStartedTogetherMakeOneWindow()
{
    // Real copies of the program with a runtime folder and settings of their own.
    QTemporaryDir runtime;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The pointers that start() returns stay good while the vector grows, since only the
    // unique_ptrs move. If a check fails and the test returns early, the QProcess destructors kill
    // the copies still running.
    std::vector<std::unique_ptr<QProcess>> copies;
    const auto start = [&] {
        copies.push_back(std::make_unique<QProcess>());
        QProcess& copy = *copies.back();
        copy.setProcessEnvironment(env);
        copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        copy.start(QStringLiteral(VELLIMAR_PROGRAM), {});
        return &copy;
    };
    const auto running = [](QProcess* p) { return p->state() != QProcess::NotRunning; };
    // The state is asked first because waitForFinished returns false for a process that has
    // already ended, which would make a copy that left quickly look like one that hangs.
    const auto leftWoken = [](QProcess* p) {
        if (p->state() != QProcess::NotRunning && !p->waitForFinished(15000))
            return false;
        return p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
    };

    QProcess* a = start();
    QProcess* b = start();
    QVERIFY(a->waitForStarted() && b->waitForStarted());
    // One copy leaves at once, having woken the other, which goes on with the one window.
    QTRY_VERIFY_WITH_TIMEOUT(!running(a) || !running(b), 15000);
    // Either copy may win the race, so the roles are given out afterwards. Had both ended, stays
    // would be b, and the check that it still runs would fail.
    QProcess* left = running(a) ? b : a;
    QProcess* stays = running(a) ? a : b;
    QVERIFY(leftWoken(left));
    // A second more gives a copy that would leave late the time to do so, and lets the process
    // states be updated.
    QTest::qWait(1000);
    QVERIFY(running(stays));

    // A third start wakes it and leaves.
    QVERIFY(leftWoken(start()));
    QVERIFY(running(stays));

    // A copy that crashed leaves its lock and channel behind: the next start takes both over and
    // is the one that a later start wakes.
    const QString lockPath = runtime.filePath(QStringLiteral("vellimar-%1.sock.lock").arg(::getuid()));
    // Reads the process number out of the lock file without trying to take the lock. It gives 0
    // when there is no readable lock file.
    const auto lockHolder = [&lockPath] {
        qint64 pid = 0;
        QString host;
        QString app;
        return QLockFile(lockPath).getLockInfo(&pid, &host, &app) ? pid : qint64(0);
    };
    QCOMPARE(lockHolder(), stays->processId());
    // kill ends the process at once, so none of its own cleanup runs and the lock file stays, as
    // after a crash.
    stays->kill();
    QVERIFY(stays->waitForFinished(5000));
    QVERIFY(QFile::exists(lockPath));
    QProcess* next = start();
    QVERIFY(next->waitForStarted());
    // Tried again and again, because the file names the dead copy until the new one has started
    // and taken the lock over.
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(), next->processId(), 15000);
    QVERIFY(leftWoken(start()));
    QVERIFY(running(next));
    next->kill();
    next->waitForFinished(5000);
}

// The data folder is not inside the program's folder but beside it: from build/shell the search
// must arrive at build/data, and the result ends in a slash so that file names can be appended
// directly.
void PlatformTest::dataFolderBesideTheProgram()
{
    QTemporaryDir tmp;
    QDir(tmp.path()).mkpath(QStringLiteral("build/shell"));
    QDir(tmp.path()).mkpath(QStringLiteral("build/data/Languages"));
    // Found from the program's folder, whatever the current directory is.
    QCOMPARE(FindProgramFolder(tmp.filePath(QStringLiteral("build/shell"))),
             QDir::cleanPath(tmp.filePath(QStringLiteral("build/data"))) + QLatin1Char('/'));
    QCOMPARE(WithTrailingSlash(QStringLiteral("/a/b")), QStringLiteral("/a/b/"));
    QCOMPARE(WithTrailingSlash(QStringLiteral("/a/b/")), QStringLiteral("/a/b/"));
}

void PlatformTest::searchAnimationLoopsAtPosition70()
{
    const QString clip = QStringLiteral(VELLIMAR_TEST_DATA_DIR "/Find.gif");
    QImageReader reader(clip);
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QCOMPARE(reader.size(), QSize(330, 80));
    // Frames count from 0, so 71 of them end at number 70, the position checked below.
    QCOMPARE(reader.imageCount(), 71);
    QCOMPARE(reader.loopCount(), 0); // played once; the window's timer starts it again
    QImage first = reader.read();
    QCOMPARE(first.pixelColor(2, 2), QColor(189, 222, 143));

    // Played through, the clip stands on position 70, where the window's timer looks for it.
    QMovie movie(clip);
    movie.setCacheMode(QMovie::CacheAll);
    QVERIFY(movie.isValid());
    // The spy is set up before the start so that the signal cannot be missed. It comes only
    // because the clip plays once; an endlessly looping one would run into the 15 seconds.
    QSignalSpy finished(&movie, &QMovie::finished);
    movie.start();
    QVERIFY(finished.wait(15000));
    QCOMPARE(movie.currentFrameNumber(), 70);
}

// `vellimar --version` and the About dialog tell the same version: the one the project builds.
void PlatformTest::versionOfTheProgramIsTheAboutDialogs()
{
    QProcess program;
    program.start(QStringLiteral(VELLIMAR_PROGRAM), {QStringLiteral("--version")});
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);
    const QString printed = QString::fromUtf8(program.readAllStandardOutput()).trimmed();
    QCOMPARE(printed, QStringLiteral("Vellimar ") + kVersionNumber);

    TForm2a about(LanguageTexts(), 0, QStringLiteral(VELLIMAR_TEST_DATA_DIR "/"));
    // section takes everything after the first space: from a printed "Vellimar 1.2" it would give
    // "1.2". The dialog is never shown, since its label already has its text after construction.
    QCOMPARE(about.VersionLabel->text(), QStringLiteral("Version: ") + printed.section(QLatin1Char(' '), 1));
    QVERIFY(!kVersionNumber.isEmpty());
}

// Provides main with the application object that the dialog and the event loops need. The moc file
// is included below because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_MAIN(PlatformTest)
#include "PlatformTest.moc"
