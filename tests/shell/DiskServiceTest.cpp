// The window as an ordinary user whose card reader's node is not readable to them: the drive
// comes from the system's disk service, the card is opened through it and its deleted photos
// come back; a refusal is reported with its cause; the drive list follows the service's news.
// The service is a stand-in (StandInUdisks) on a bus of the test's own, started here with
// dbus-daemon. The test is run as an ordinary user (tests/shell/as-ordinary-user.sh).
#include "chrome/UrlOpener.h"
#include "dialogs/Unit1b.h"
#include "shell/Unit1a.h"
#include "shell/platform/Udisks.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/shell/PrivateBus.h"
#include "texts/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace vellimar;
using vellimar::testing::CardBuilder;
using vellimar::testing::MakeTestJpeg;
using vellimar::testing::ReadFileBytes;

namespace {

const QString Data = QStringLiteral(VELLIMAR_TEST_DATA_DIR "/");

QString Q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// Descriptors of this process open on `file`.
int OpenDescriptorsOn(const QString& file)
{
    int count = 0;
    const QString target = QFileInfo(file).canonicalFilePath();
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == target)
            ++count;
    }
    return count;
}

// A camera card with three deleted photos, and a node for it that this user may not open.
struct Card {
    vellimar::testing::TempDir dir;
    std::filesystem::path image = dir / "card.img";
    QString node = Q(dir / "sdz1");
    std::vector<std::vector<std::uint8_t>> photos;
    Card()
    {
        CardBuilder card(image, {.FatType = 32, .SizeMiB = 40});
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100CANON");
        for (int i = 1; i <= 3; ++i) {
            photos.push_back(MakeTestJpeg(160, 120, std::uint32_t(i), i % 2 == 0));
            card.Put(Name(i), photos.back());
        }
        for (int i = 1; i <= 3; ++i)
            card.Delete(Name(i));
        QFile file(node);
        if (file.open(QIODevice::WriteOnly))
            file.close();
        QFile::setPermissions(node, QFileDevice::Permissions());
    }
    static std::string Name(int i) { return "DCIM/100CANON/IMG_000" + std::to_string(i) + ".JPG"; }
};

// Answers the mode dialog with the quick scan and records every message shown.
class Dialogs : public QObject {
public:
    explicit Dialogs(std::function<void()> duringScan = {}) : duringScan_(std::move(duringScan))
    {
        connect(&timer_, &QTimer::timeout, this, &Dialogs::Poll);
        timer_.start(0);
    }
    QStringList Classes;
    QStringList Texts;
    TForm1a* Window = nullptr;

private:
    void Poll()
    {
        if (duringScan_ && Window && Window->State.ScanActive && !QApplication::activeModalWidget()) {
            duringScan_();
            duringScan_ = nullptr;
        }
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible())
            return;
        Classes << QString::fromLatin1(dialog->metaObject()->className()).remove(QStringLiteral("vellimar::"));
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("InfoLabel"));
        Texts << (label ? label->text() : QString());
        if (auto* mode = qobject_cast<TForm1b*>(dialog))
            emit mode->findChild<SkinButton*>(QStringLiteral("Button1"))->clicked();
        else
            qobject_cast<QDialog*>(dialog)->reject();
    }
    QTimer timer_;
    std::function<void()> duringScan_;
};

} // namespace

class DiskServiceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void windowReadsTheCardThroughTheService();
    void refusalIsReportedWithItsCause_data();
    void refusalIsReportedWithItsCause();
    void driveListFollowsTheService();
    void oneChangeForEachDriveOrMediumThatCameOrWent();

private:
    bool Call(const QString& method, const QList<QVariant>& args);
    Forms MakeWindow(std::shared_ptr<UdisksService> service, std::unique_ptr<DriveSource> fallback,
                     const QString& outputFolder);

    QTemporaryDir busDir_;
    QProcess bus_;
    QProcess standIn_;
    QString address_;
    QList<QUrl> opened_;
};

void DiskServiceTest::initTestCase()
{
    QVERIFY(busDir_.isValid());
    // A bus of the test's own, open to this user only.
    const QString config = vellimar::testing::PrivateBusConfig(busDir_.path(), false);
    QVERIFY(!config.isEmpty());
    bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
    QVERIFY2(bus_.waitForStarted(), "dbus-daemon is not installed");
    QTRY_VERIFY_WITH_TIMEOUT(bus_.canReadLine(), 10000);
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    standIn_.setProcessEnvironment(env);
    standIn_.setProcessChannelMode(QProcess::ForwardedChannels);
    standIn_.start(QStringLiteral(VELLIMAR_STAND_IN), {});
    QVERIFY(standIn_.waitForStarted());
    QDBusConnection control = QDBusConnection::connectToBus(address_, QStringLiteral("control"));
    QVERIFY(control.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(control.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")), 10000);

    // No notice when the window closes.
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("ScribbetWindow"), false);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("GrenfoldWindow"), false);
}

void DiskServiceTest::cleanupTestCase()
{
    standIn_.kill();
    standIn_.waitForFinished();
    bus_.kill();
    bus_.waitForFinished();
}

void DiskServiceTest::init()
{
    opened_.clear();
    SetUrlOpener([this](const QUrl& url) {
        opened_ << url;
        return true;
    });
}

void DiskServiceTest::cleanup()
{
    SetUrlOpener({});
    Call(QStringLiteral("Refuse"), {QString(), QString()});
}

bool DiskServiceTest::Call(const QString& method, const QList<QVariant>& args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                                                       QStringLiteral("/org/freedesktop/UDisks2"),
                                                       QStringLiteral("org.vellimar.StandInUdisks"), method);
    call.setArguments(args);
    return QDBusConnection(QStringLiteral("control")).call(call).type() == QDBusMessage::ReplyMessage;
}

Forms DiskServiceTest::MakeWindow(std::shared_ptr<UdisksService> service, std::unique_ptr<DriveSource> fallback,
                                  const QString& outputFolder)
{
    TForm1a::Options options;
    options.ProgramFolder = Data;
    options.Drives = std::make_unique<UdisksDriveSource>(service, std::move(fallback));
    options.DiskService = std::move(service);
    options.WatchDevices = true;
    Forms forms = CreateForms(std::move(options));
    forms.Form1a->SetOutputFolder(outputFolder);
    forms.Form1a->show();
    return forms;
}

void DiskServiceTest::windowReadsTheCardThroughTheService()
{
    Card card;
    // This user cannot open the node: the very failure a card reader gives outside the disk group.
    errno = 0;
    QCOMPARE(::open(QFile::encodeName(card.node).constData(), O_RDONLY), -1);
    QCOMPARE(errno, EACCES);
    QVERIFY(Call(QStringLiteral("AddCard"), {QStringLiteral("sdz"), card.node, Q(card.image), QStringLiteral("CANON_DC")}));

    vellimar::testing::TempDir out;
    const QString folder = Q(out / "Restored Files/");
    auto service = std::make_shared<UdisksService>(QDBusConnection::connectToBus(address_, QStringLiteral("window")));
    Forms forms = MakeWindow(service, nullptr, folder);
    TForm1a* w = forms.Form1a.get();

    // Listed by the service, the fixed disk and the loop device left out.
    QCOMPARE(w->DriveBox->count(), 1);
    QCOMPARE(w->DriveBox->itemText(0), QStringLiteral("sdz1 (CANON_DC, 41.9 MB)"));
    QCOMPARE(w->DriveBox->itemData(0).toString(), card.node);

    // While the scan runs the card is open through one descriptor; afterwards through none.
    int openDuringScan = -1;
    Dialogs dialogs([&] { openDuringScan = OpenDescriptorsOn(Q(card.image)); });
    dialogs.Window = w;
    w->Button1Click();

    QCOMPARE(dialogs.Classes, QStringList{QStringLiteral("TForm1b")});
    const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(ReadFileBytes(out / "Restored Files" / files[i].toStdString()), card.photos[std::size_t(i)]);
    QCOMPARE(w->Label3b->text(), QStringLiteral("3"));
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(folder)});
    QCOMPARE(openDuringScan, 1);
    QCOMPARE(OpenDescriptorsOn(Q(card.image)), 0);
    QVERIFY(Call(QStringLiteral("RemoveCard"), {QStringLiteral("sdz")}));
}

void DiskServiceTest::refusalIsReportedWithItsCause_data()
{
    QTest::addColumn<bool>("serviceThere");
    QTest::addColumn<QString>("cause");
    QTest::newRow("password dialog dismissed") << true << QStringLiteral("Authentication dialog was dismissed");
    QTest::newRow("no disk service") << false << QStringLiteral("Failed to connect to socket");
}

void DiskServiceTest::refusalIsReportedWithItsCause()
{
    QFETCH(bool, serviceThere);
    QFETCH(QString, cause);
    Card card;
    QVERIFY(Call(QStringLiteral("AddCard"), {QStringLiteral("sdz"), card.node, Q(card.image), QStringLiteral("CANON_DC")}));
    QVERIFY(Call(QStringLiteral("Refuse"), {QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"),
                                            QStringLiteral("Authentication dialog was dismissed")}));
    vellimar::testing::TempDir out;
    const QString folder = Q(out / "Restored Files/");
    const QString address = serviceThere ? address_ : QStringLiteral("unix:path=") + Q(out / "no-bus");
    auto service = std::make_shared<UdisksService>(
        QDBusConnection::connectToBus(address, QStringLiteral("window-") + QTest::currentDataTag()));
    // Without the service the drives come from the fallback list.
    auto fallback = std::make_unique<FixedDriveSource>(std::vector<DriveEntry>{{QStringLiteral("sdz1"), card.node}});
    Forms forms = MakeWindow(service, std::move(fallback), folder);
    TForm1a* w = forms.Form1a.get();
    QCOMPARE(w->DriveBox->count(), 1);
    QCOMPARE(w->DriveBox->itemText(0), serviceThere ? QStringLiteral("sdz1 (CANON_DC, 41.9 MB)") : QStringLiteral("sdz1"));

    Dialogs dialogs;
    w->Button1Click();
    QCOMPARE(dialogs.Classes, QStringList{QStringLiteral("TForm3a")});
    const QString text = dialogs.Texts.value(0);
    QVERIFY2(text.startsWith(QStringLiteral("Drive reading error!")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("No permission to read ") + card.node), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Disk service: ") + cause), qPrintable(text));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(w->DriveBox->isEnabled());
    QVERIFY(Call(QStringLiteral("RemoveCard"), {QStringLiteral("sdz")}));
}

void DiskServiceTest::driveListFollowsTheService()
{
    Card first;
    Card second;
    QVERIFY(Call(QStringLiteral("AddCard"), {QStringLiteral("sdz"), first.node, Q(first.image), QStringLiteral("CANON_DC")}));
    vellimar::testing::TempDir out;
    auto service = std::make_shared<UdisksService>(QDBusConnection::connectToBus(address_, QStringLiteral("watch")));
    Forms forms = MakeWindow(service, nullptr, Q(out / "Restored Files/"));
    TForm1a* w = forms.Form1a.get();
    const auto shown = [w] {
        QStringList names;
        for (int i = 0; i < w->DriveBox->count(); ++i)
            names << w->DriveBox->itemText(i);
        return names;
    };
    QCOMPARE(shown(), QStringList{QStringLiteral("sdz1 (CANON_DC, 41.9 MB)")});

    // A second reader: "sdy" comes before "sdz".
    QVERIFY(Call(QStringLiteral("AddCard"), {QStringLiteral("sdy"), second.node.chopped(4) + QStringLiteral("sdy1"),
                                             Q(second.image), QStringLiteral("NIKON")}));
    QTRY_COMPARE(shown(), (QStringList{QStringLiteral("sdy1 (NIKON, 41.9 MB)"), QStringLiteral("sdz1 (CANON_DC, 41.9 MB)")}));
    QVERIFY(Call(QStringLiteral("RemoveCard"), {QStringLiteral("sdz")}));
    QTRY_COMPARE(shown(), QStringList{QStringLiteral("sdy1 (NIKON, 41.9 MB)")});
    QVERIFY(Call(QStringLiteral("RemoveCard"), {QStringLiteral("sdy")}));
    QTRY_VERIFY(shown().isEmpty());
}

// The service's news of one card (its reader's drive, the disk, the partition) make one change;
// the desktop mounting it (a job, a file system, a mount point, a label) makes none; a card put
// into a reader's slot or taken out of it makes one. Built-in eMMC, the empty slot, the system
// disk, the loop device and the ignored stick are never listed.
void DiskServiceTest::oneChangeForEachDriveOrMediumThatCameOrWent()
{
    Card card;
    UdisksService service(QDBusConnection::connectToBus(address_, QStringLiteral("changes")));
    service.Watch();
    QVERIFY(service.Running());
    QSignalSpy changes(&service, &UdisksService::DevicesChanged);
    const auto settled = [&changes](int expected) {
        // Each burst is reported once, a little after its last news.
        QTest::qWait(1200);
        return changes.count() == expected;
    };
    const auto listed = [&service] {
        std::vector<DriveEntry> drives;
        QStringList names;
        if (service.RemovableDrives(drives)) {
            for (const DriveEntry& drive : drives)
                names << drive.Path;
        }
        return names;
    };
    QCOMPARE(listed(), QStringList());

    QVERIFY(Call(QStringLiteral("AddCard"), {QStringLiteral("sdz"), card.node, Q(card.image), QStringLiteral("CANON_DC")}));
    QVERIFY(settled(1));
    QCOMPARE(listed(), QStringList{card.node});

    QVERIFY(Call(QStringLiteral("MountCard"), {QStringLiteral("sdz")}));
    QVERIFY(settled(1));

    QVERIFY(Call(QStringLiteral("SetMedia"), {true}));
    QVERIFY(settled(2));
    QCOMPARE(listed(), (QStringList{QStringLiteral("/dev/sdx"), card.node}));
    QVERIFY(Call(QStringLiteral("SetMedia"), {false}));
    QVERIFY(settled(3));

    QVERIFY(Call(QStringLiteral("RemoveCard"), {QStringLiteral("sdz")}));
    QVERIFY(settled(4));
    QCOMPARE(listed(), QStringList());
}

QTEST_MAIN(DiskServiceTest)
#include "DiskServiceTest.moc"
