// The main window and the Find command, driven as a user drives them: real FAT cards made with
// mkfs.fat and mtools are listed as removable drives, the modal dialogs are answered from inside
// their modal loops, and what the user would see (messages, counters, thumbnails, restored files,
// the folder handed to the file browser) is checked.
#include "chrome/UrlOpener.h"
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "dialogs/Unit4.h"
#include "filesystems/OpenVolume.h"
#include "shell/Unit1a.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/FaultyDevice.h"
#include "tests/fixtures/WholeCard.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/MediaMaker.h"
#include "texts/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>

using namespace vellimar;
using vellimar::testing::CardBuilder;
using vellimar::testing::MakeTestJpeg;
using vellimar::testing::ReadFileBytes;
using vellimar::testing::TempDir;

namespace {

const QString Data = QStringLiteral(VELLIMAR_TEST_DATA_DIR "/");

QString Q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// What a modal dialog showed, and how the test closed it.
struct Seen {
    QString Class;
    QString Text;
};

QStringList ClassesOf(const std::vector<Seen>& dialogs)
{
    QStringList list;
    for (const Seen& s : dialogs)
        list << s.Class;
    return list;
}

// Answers the modal dialogs as they come up, in order, and can act once in the middle of a scan
// (from the engine's event pumping). A dialog nobody expected is recorded and closed with Esc.
class DialogDriver : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    explicit DialogDriver(TForm1a* form) : form_(form)
    {
        connect(&timer_, &QTimer::timeout, this, &DialogDriver::Poll);
        // Polled at every pass of the event loop, so that even a short scan is caught while it runs.
        timer_.start(0);
    }

    void Then(Answer answer) { answers_.push_back(std::move(answer)); }
    void DuringScan(std::function<void()> action) { duringScan_ = std::move(action); }

    std::vector<Seen> Dialogs;
    QStringList Classes() const { return ClassesOf(Dialogs); }

    static void Press(QWidget* dialog, const char* button)
    {
        auto* b = dialog->findChild<SkinButton*>(QLatin1String(button));
        QVERIFY(b);
        emit b->clicked();
    }
    static Answer Ok() { return [](QWidget* d) { Press(d, "Button1"); }; }
    static Answer Yes() { return [](QWidget* d) { Press(d, "Button1"); }; }
    static Answer No() { return [](QWidget* d) { Press(d, "Button2"); }; }
    static Answer Quick() { return [](QWidget* d) { Press(d, "Button1"); }; }
    // Tab to Continue and Enter, as a user without a mouse continues.
    static Answer ContinueByKeys()
    {
        return [](QWidget* d) {
            auto* mode = qobject_cast<TForm1b*>(d);
            QVERIFY(mode && QTest::qWaitForWindowActive(mode));
            for (int i = 0; i < 4 && mode->focusWidget() != mode->Button1->Focus(); ++i)
                QTest::keyClick(mode->focusWidget(), Qt::Key_Tab);
            QCOMPARE(mode->focusWidget(), mode->Button1->Focus());
            QTest::keyClick(mode->focusWidget(), Qt::Key_Return);
        };
    }
    static Answer Deep()
    {
        return [](QWidget* d) {
            d->findChild<QRadioButton*>(QStringLiteral("Check2"))->setChecked(true);
            Press(d, "Button1");
        };
    }

private:
    void Poll()
    {
        if (duringScan_ && form_->State.ScanActive && !QApplication::activeModalWidget()) {
            // From a timer of its own: a dialog it opens must see this poll go on.
            QTimer::singleShot(0, this, std::move(duringScan_));
            duringScan_ = nullptr;
            return;
        }
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible() || busy_)
            return;
        busy_ = true;
        Seen seen{QString::fromLatin1(dialog->metaObject()->className()).remove(QStringLiteral("vellimar::")), {}};
        if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("InfoLabel")))
            seen.Text = label->text();
        Dialogs.push_back(seen);
        if (answers_.empty()) {
            qobject_cast<QDialog*>(dialog)->reject();
        } else {
            Answer answer = std::move(answers_.front());
            answers_.pop_front();
            answer(dialog);
        }
        busy_ = false;
    }

    TForm1a* form_;
    QTimer timer_;
    std::deque<Answer> answers_;
    std::function<void()> duringScan_;
    bool busy_ = false;
};

struct Window {
    Forms forms;
    TForm1a* operator->() const { return forms.Form1a.get(); }
    TForm1a* get() const { return forms.Form1a.get(); }
};

Window MakeWindow(std::vector<DriveEntry> drives, const QString& outputFolder, const QString& data = Data)
{
    TForm1a::Options options;
    options.ProgramFolder = data;
    options.Drives = std::make_unique<FixedDriveSource>(std::move(drives));
    options.WatchDevices = false;
    Window w{CreateForms(std::move(options))};
    w->SetOutputFolder(outputFolder);
    w->show();
    return w;
}

// A camera card with three deleted photos in DCIM/100CANON.
struct CameraCard {
    TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::vector<std::vector<std::uint8_t>> photos;
    CameraCard(int photoCount = 3, std::size_t padTo = 0)
    {
        CardBuilder card(image, {.FatType = 32, .SizeMiB = 40});
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100CANON");
        // All written before any is deleted, as a camera does; a file written after a deletion
        // would take the freed entry and clusters.
        for (int i = 1; i <= photoCount; ++i) {
            photos.push_back(MakeTestJpeg(160, 120, std::uint32_t(i), i % 2 == 0, padTo));
            card.Put(Name(i), photos.back());
        }
        for (int i = 1; i <= photoCount; ++i)
            card.Delete(Name(i));
    }
    DriveEntry Drive() const { return {QStringLiteral("sdz1 (CANON_DC)"), Q(image)}; }
    static std::string Name(int i) { return "DCIM/100CANON/IMG_000" + std::to_string(i) + ".JPG"; }
};

QStringList FilesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Changes a byte in the middle of every file in `folder`, keeping its size.
void ChangeBytes(const QString& folder)
{
    for (const QString& name : FilesIn(folder)) {
        const std::filesystem::path file = QDir(folder).filePath(name).toStdString();
        auto bytes = ReadFileBytes(file);
        bytes[bytes.size() / 2] ^= 0xFF;
        vellimar::testing::WriteFileBytes(file, bytes);
    }
}

// The set-up most tests share: a window listing the given drives that saves into a fresh
// "Restored Files" folder.
struct CardWindow {
    TempDir out;
    const QString folder = Q(out / "Restored Files/");
    Window w;
    explicit CardWindow(std::vector<DriveEntry> drives) : w(MakeWindow(std::move(drives), folder)) {}
    TForm1a* operator->() const { return w.get(); }
    TForm1a* get() const { return w.get(); }
    std::vector<std::uint8_t> Saved(const QString& name) const
    {
        return ReadFileBytes(out / "Restored Files" / name.toStdString());
    }
};

// Clicks Find and answers the dialogs that come up with `answers`, in order (any further one is
// closed with Esc); returns the dialogs seen.
std::vector<Seen> Find(TForm1a* form, std::vector<DialogDriver::Answer> answers)
{
    DialogDriver driver(form);
    for (DialogDriver::Answer& answer : answers)
        driver.Then(std::move(answer));
    form->Button1Click();
    return driver.Dialogs;
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsIdleWithTheFirstDriveSelected();
    void imageOfALaterStartIsListedAndChosen();
    void wholeQuickScanRestoresThePhotos();
    void exFatCardWholeScan_data();
    void exFatCardWholeScan();
    void deepScanBringsBackRawHeicAndClips();
    void quickScanFindingNothingOffersDeepScan_data();
    void quickScanFindingNothingOffersDeepScan();
    void eachPartitionOfAWholeCardIsADrive();
    void aCardWithNoFileSystemIsSearchedSectorBySector();
    void howTheCardWasReadIsTold_data();
    void howTheCardWasReadIsTold();
    void skippedFilesAreListed_data();
    void skippedFilesAreListed();
    void aDamagedPhotoIsKeptAndNamed();
    void entriesOfTheSameDataAreNamed();
    void deepScanReportsPartialPhotos();
    void photosInPiecesComeBackWhole();
    void placeholdersOnlyWhileAScanRuns();
    void noFileBrowserSaysWhereTheFilesAre();
    void readOnlySaveFolderIsRefusedBeforeTheMode();
    void validationMessages_data();
    void validationMessages();
    void saveFolderOnTheCardIsRefused();
    void stopAnswered_data();
    void stopAnswered();
    void clickWhileCancellingIsIgnored();
    void closeIsRefusedDuringAScan();
    void deviceChangeEndsAScan();
    void cardTakenOutIsToldWithTheWayOn();
    void writeFailureIsReported_data();
    void writeFailureIsReported();
    void namesTakenInTheSaveFolderAreReported();
    void numberedNamesOnTheCardAreNoRename();
    void readFailuresAreReported();
    void aPhotoWithAnUnreadableStretchIsNamedWithIt();
    void noticeAtClose_data();
    void noticeAtClose();
    void wakeUpRestoresTheWindow();
    void folderDialog();
    void helpOpensThePageOrSaysItIsMissing();
    void tabWalksTheWindowAndItsButtons();
    void keysAloneRunAScan_data();
    void keysAloneRunAScan();
    void timeLeftOfADeepScan();
    void durationTexts_data();
    void durationTexts();
    void keysInADialogStayInTheDialog_data();
    void keysInADialogStayInTheDialog();
    void missingHelpLeavesTheOpenMessageAlone();
    void thumbnailClick();
    void animationStartsAgainAtPosition70();

private:
    QList<QUrl> opened_;
};

void MainWindowTest::initTestCase()
{
    // No notice when a test closes the window, unless the test asks for one.
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("ScribbetWindow"), false);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("GrenfoldWindow"), false);
}

void MainWindowTest::init()
{
    opened_.clear();
    SetUrlOpener([this](const QUrl& url) {
        opened_ << url;
        return true;
    });
}

void MainWindowTest::cleanup()
{
    SetUrlOpener({});
}

void MainWindowTest::startsIdleWithTheFirstDriveSelected()
{
    TempDir out;
    Window w = MakeWindow({{QStringLiteral("sdb1 (A)"), QStringLiteral("/dev/sdb1")},
                           {QStringLiteral("sdc1"), QStringLiteral("/dev/sdc1")}},
                          Q(out / "Restored Files"));
    QCOMPARE(w->DriveBox->count(), 2);
    QCOMPARE(w->DriveBox->currentText(), QStringLiteral("sdb1 (A)"));
    QCOMPARE(QString::fromStdString(w->State.DrivePath), QStringLiteral("/dev/sdb1"));
    for (QLabel* label : {w->Label1b, w->Label2b, w->Label3b})
        QCOMPARE(label->text(), QStringLiteral("0"));
    QCOMPARE(w->Label1a->text(), QStringLiteral("Sector"));
    QCOMPARE(w->BrowseEdit->text(), Q(out / "Restored Files/"));
    QVERIFY(w->OutputFolder().endsWith(QLatin1Char('/')));
    QVERIFY(w->AnimationAvailable);
    // The position row leaves room for the widest caption a run shows in it.
    const QFontMetrics captions(w->Label1a->font());
    int widest = 0;
    for (const char* caption : {"Sector", "Folder", "Cluster"})
        widest = std::max(widest, captions.horizontalAdvance(QLatin1String(caption)));
    QCOMPARE(w->Label1b->x(), w->Label1a->x() + widest + 8);
    QCOMPARE(w->Label2b->x(), w->Label2a->x() + w->Label2a->width() + 8);
    for (ThumbnailLabel* image : w->Images)
        QVERIFY(!image->HasPicture());
}

// A card image that a later start handed over: at the top and chosen, and still there after the
// list is rebuilt for a device change; handed over twice, it is listed once.
void MainWindowTest::imageOfALaterStartIsListedAndChosen()
{
    TempDir out;
    Window w = MakeWindow({{QStringLiteral("sdb1 (A)"), QStringLiteral("/dev/sdb1")}}, Q(out / "Restored Files"));
    const DriveEntry image = ImageDriveEntry(QStringLiteral("/tmp/cards/card.img"));
    const auto shown = [&w] {
        QStringList items;
        for (int i = 0; i < w->DriveBox->count(); ++i)
            items << w->DriveBox->itemData(i).toString();
        return items;
    };
    const QStringList expected{QStringLiteral("/tmp/cards/card.img"), QStringLiteral("/dev/sdb1")};
    w->AddImageDrive(image);
    QCOMPARE(shown(), expected);
    QCOMPARE(QString::fromStdString(w->State.DrivePath), image.Path);
    w->AddImageDrive(image);
    w->DeviceChange();
    QCOMPARE(shown(), expected);
    QCOMPARE(w->DriveBox->currentIndex(), 0);
}

void MainWindowTest::wholeQuickScanRestoresThePhotos()
{
    CameraCard card;
    const auto imageBefore = ReadFileBytes(card.image);
    CardWindow w({card.Drive()});
    const QString& folder = w.folder;
    QString summaryAtOpen;
    SetUrlOpener([&](const QUrl& url) {
        opened_ << url;
        summaryAtOpen = w->SummaryLabel->isVisible() ? w->SummaryLabel->text() : QString();
        return true;
    });
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Quick()})), QStringList{QStringLiteral("TForm1b")});
    // The run's summary shows before the folder opens, and stays.
    QCOMPARE(summaryAtOpen, QStringLiteral("3 files found\nRestored: 3, Partial: 0, Skipped: 0\nSaved in ") + folder);
    QVERIFY(w->SummaryLabel->isVisible());
    QVERIFY(w->TimeLeftLabel->isHidden());

    // Every deleted photo is back, byte for byte.
    const QStringList files = FilesIn(folder);
    QCOMPARE(files.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(w.Saved(files[i]), card.photos[std::size_t(i)]);
    QCOMPARE(w->Label3b->text(), QStringLiteral("3"));
    QCOMPARE(w->Label1a->text(), QStringLiteral("Folder"));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(w->Images[std::size_t(i)]->HasPicture());
        QCOMPARE(w->Images[std::size_t(i)]->pixmap().size(), QSize(70, 52)); // 160 x 120 fitted
    }
    // The idle look again, and the folder handed to the file browser.
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QVERIFY(w->DriveBox->isEnabled());
    QVERIFY(w->AviPanel->isHidden());
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(folder)});
    // The card is only read.
    QCOMPARE(ReadFileBytes(card.image), imageBefore);
}

void MainWindowTest::exFatCardWholeScan_data()
{
    QTest::addColumn<bool>("deep");
    QTest::newRow("quick scan: by name") << false;
    QTest::newRow("deep scan: by carving") << true;
}

// An exFAT card of 128 KiB clusters listed as a drive: the whole run, from the Find click to the
// report, brings its deleted photos back, and the card is only read.
void MainWindowTest::exFatCardWholeScan()
{
    QFETCH(bool, deep);
    std::string why;
    QVERIFY2(vellimar::testing::CanMakeExFatCards(&why), why.c_str());
    TempDir dir;
    vellimar::testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 64, .ClusterKiB = 128});
    std::vector<std::vector<std::uint8_t>> photos;
    card.Mount();
    card.MakeDir("DCIM/100CAMERA");
    for (int i = 1; i <= 3; ++i) {
        photos.push_back(MakeTestJpeg(160, 120, std::uint32_t(i), i % 2 == 0));
        card.Put("DCIM/100CAMERA/IMG_000" + std::to_string(i) + ".JPG", photos.back());
    }
    for (int i = 1; i <= 3; ++i)
        card.Delete("DCIM/100CAMERA/IMG_000" + std::to_string(i) + ".JPG");
    card.Unmount();
    const auto imageBefore = card.ReadImage();

    CardWindow w({{QStringLiteral("sdz1 (EXFAT)"), Q(card.Image())}});
    const QString& folder = w.folder;
    QCOMPARE(ClassesOf(Find(w.get(), {deep ? DialogDriver::Deep() : DialogDriver::Quick()})),
             QStringList{QStringLiteral("TForm1b")});
    const QStringList files = FilesIn(folder);
    QCOMPARE(files.size(), 3);
    if (deep) {
        QCOMPARE(files, (QStringList{QStringLiteral("File_1.jpg"), QStringLiteral("File_2.jpg"),
                                     QStringLiteral("File_3.jpg")}));
        QCOMPARE(w->Label1a->text(), QStringLiteral("Cluster"));
        // Through to the card's end: the row ends on its last cluster.
        QCOMPARE(w->Label1b->text(), w->Label2b->text());
        QVERIFY(w->Label2b->text().toLongLong() > 400);
    } else {
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(files[i], QStringLiteral("IMG_000%1.JPG").arg(i + 1));
            QCOMPARE(w.Saved(files[i]), photos[std::size_t(i)]);
        }
        QCOMPARE(w->Label1a->text(), QStringLiteral("Folder"));
    }
    QCOMPARE(w->Label3b->text(), QStringLiteral("3"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(w->Images[std::size_t(i)]->HasPicture());
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(folder)});
    QCOMPARE(ReadFileBytes(card.Image()), imageBefore);
}

// A deep scan of a card with a RAW photo, a HEIC picture and a clip deleted: each comes back byte
// for byte with its kind's extension, shown by its preview, its picture and the skin's film.
void MainWindowTest::deepScanBringsBackRawHeicAndClips()
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    const auto raf = ReadFileBytes(VELLIMAR_RAW_FIXTURES "/FujiFilm.raf");
    const auto heic = vellimar::testing::MakeHeic(dir.Path(), 320, 240, 3);
    const auto clip = vellimar::testing::MakeClip(dir.Path(), {vellimar::testing::VideoCodec::Mjpeg, "mov", false});
    card.Put("DSCF0001.RAF", raf);
    card.Put("IMG_0002.HEIC", heic);
    card.Put("MVI_0003.MOV", clip);
    for (const char* name : {"DSCF0001.RAF", "IMG_0002.HEIC", "MVI_0003.MOV"})
        card.Delete(name);

    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Deep()})), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(FilesIn(w.folder), (QStringList{QStringLiteral("File_1.raf"), QStringLiteral("File_2.heic"),
                                             QStringLiteral("File_3.mov")}));
    QCOMPARE(w.Saved(QStringLiteral("File_1.raf")), raf);
    QCOMPARE(w.Saved(QStringLiteral("File_2.heic")), heic);
    QCOMPARE(w.Saved(QStringLiteral("File_3.mov")), clip);
    QCOMPARE(w->Label3b->text(), QStringLiteral("3"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(w->Images[std::size_t(i)]->HasPicture());
    // The clip's thumbnail is the skin's film, 160 x 120 fitted.
    const QImage film = QImage(QStringLiteral(VELLIMAR_TEST_DATA_DIR "/skin/film.png"))
                            .scaled(70, 70, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
    QCOMPARE(w->Images[2]->pixmap().toImage().convertToFormat(QImage::Format_RGB32), film);
    QVERIFY(w->Images[1]->pixmap().toImage().convertToFormat(QImage::Format_RGB32) != film);
}

void MainWindowTest::quickScanFindingNothingOffersDeepScan_data()
{
    QTest::addColumn<bool>("takeDeepScan");
    QTest::newRow("offer taken") << true;
    QTest::newRow("offer declined") << false;
}

void MainWindowTest::quickScanFindingNothingOffersDeepScan()
{
    QFETCH(bool, takeDeepScan);
    // The photo's entry does not say JPG, so only the deep scan finds it in the free space.
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    const auto photo = MakeTestJpeg(128, 96, 7);
    card.Put("PHOTO.DAT", photo);
    card.Delete("PHOTO.DAT");
    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    const QString& folder = w.folder;
    const std::vector<Seen> seen =
        Find(w.get(), {DialogDriver::Quick(), takeDeepScan ? DialogDriver::Yes() : DialogDriver::No()});

    QCOMPARE(seen.size() >= 2, true);
    QCOMPARE(seen[1].Class, QStringLiteral("TForm3b"));
    QCOMPARE(seen[1].Text, QStringLiteral("Deleted files not found.\nAre you want to try deep scan?"));
    if (takeDeepScan) {
        QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3b")}));
        QCOMPARE(FilesIn(folder), QStringList{QStringLiteral("File_1.jpg")});
        QCOMPARE(w->Label3b->text(), QStringLiteral("1"));
        QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(folder)});
    } else {
        QCOMPARE(ClassesOf(seen),
                 (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3b"), QStringLiteral("TForm3a")}));
        QCOMPARE(seen[2].Text, QStringLiteral("Deleted files not found."));
        QVERIFY(FilesIn(folder).isEmpty());
        QVERIFY(opened_.isEmpty());
    }
}

void MainWindowTest::eachPartitionOfAWholeCardIsADrive()
{
    TempDir dir;
    CardBuilder a(dir / "a.img", {.FatType = 32, .SizeMiB = 40});
    a.Put("Beach.jpg", MakeTestJpeg(64, 48, 3));
    a.Delete("Beach.jpg");
    CardBuilder b(dir / "b.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    const auto hills = MakeTestJpeg(80, 60, 4);
    b.Put("Hills.jpg", hills);
    b.Delete("Hills.jpg");
    const std::filesystem::path card = dir / "card.img";
    vellimar::testing::MakeWholeCard(card, 64, "gpt",
                                     {{2048, 81920, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", a.Image()},
                                      {86016, 32768, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", b.Image()}});
    CardWindow w({ImageDriveEntry(Q(card))});
    QCOMPARE(w->DriveBox->count(), 2);
    QCOMPARE(w->DriveBox->itemText(0), QStringLiteral("card.img, partition 1"));
    QCOMPARE(w->DriveBox->itemText(1), QStringLiteral("card.img, partition 2"));
    w->DriveBox->setCurrentIndex(1);
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Quick()})), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(FilesIn(w.folder), QStringList{QStringLiteral("Hills.jpg")});
    QCOMPARE(w.Saved(QStringLiteral("Hills.jpg")), hills);
}

void MainWindowTest::aCardWithNoFileSystemIsSearchedSectorBySector()
{
    TempDir dir;
    const auto photo = MakeTestJpeg(64, 48, 9);
    std::vector<std::uint8_t> raw(4 * 1024 * 1024, 0);
    std::copy(photo.begin(), photo.end(), raw.begin() + 1234 * 512);
    vellimar::testing::WriteFileBytes(dir / "card.img", raw);
    CardWindow w({{QStringLiteral("card"), Q(dir / "card.img")}});
    // The question takes the place of the mode dialog; a Yes searches the whole card.
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Yes()});
    QCOMPARE(ClassesOf(seen), QStringList{QStringLiteral("TForm3b")});
    QCOMPARE(seen[0].Text, QStringLiteral("The drive holds no readable file system. Do you want to search it sector "
                                          "by sector for photos and videos (deep scan)?"));
    QCOMPARE(FilesIn(w.folder), QStringList{QStringLiteral("File_1.jpg")});
    QCOMPARE(w.Saved(QStringLiteral("File_1.jpg")), photo);
    // A No leaves the card alone.
    CardWindow declined({{QStringLiteral("card"), Q(dir / "card.img")}});
    QCOMPARE(ClassesOf(Find(declined.get(), {DialogDriver::No()})), QStringList{QStringLiteral("TForm3b")});
    QVERIFY(FilesIn(declined.folder).isEmpty());
    QVERIFY(!declined->State.ScanActive);
}

void MainWindowTest::howTheCardWasReadIsTold_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("told");
    QTest::newRow("boot sector lost") << "boot" << "The file system was read from its backup boot sector.";
    QTest::newRow("image cut short") << "short"
                                     << "Only 30.0 MiB of the drive's 40.0 MiB can be read (75%): the image or the "
                                        "partition ends early, and nothing beyond it is searched.";
}

void MainWindowTest::howTheCardWasReadIsTold()
{
    QFETCH(QString, damage);
    QFETCH(QString, told);
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    const auto photo = MakeTestJpeg(64, 48, 6);
    card.Put("Beach.jpg", photo);
    card.Delete("Beach.jpg");
    if (damage == QLatin1String("boot"))
        vellimar::testing::ZeroBytes(card.Image(), 0, 512);
    else
        std::filesystem::resize_file(card.Image(), 30 * 1024 * 1024);
    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Ok(), DialogDriver::Quick()});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm3a"), QStringLiteral("TForm1b")}));
    QCOMPARE(seen[0].Text, told);
    QCOMPARE(w.Saved(QStringLiteral("Beach.jpg")), photo);
}

void MainWindowTest::skippedFilesAreListed_data()
{
    QTest::addColumn<bool>("withGoodPhoto");
    QTest::newRow("every photo damaged: no file browser") << false;
    QTest::newRow("one good photo: file browser") << true;
}

void MainWindowTest::skippedFilesAreListed()
{
    QFETCH(bool, withGoodPhoto);
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    // A deleted JPG whose first sector carries no JFIF or Exif header is damaged.
    card.Put("BROKEN.JPG", std::vector<std::uint8_t>(5000, 0x41));
    if (withGoodPhoto)
        card.Put("GOOD.JPG", MakeTestJpeg(64, 48, 3));
    card.Delete("BROKEN.JPG");
    if (withGoodPhoto)
        card.Delete("GOOD.JPG");
    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    QStringList listed;
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), [&](QWidget* d) {
        listed = d->findChild<QPlainTextEdit*>(QStringLiteral("InfoList"))->toPlainText().split(QLatin1Char('\n'));
        DialogDriver::Press(d, "Button1");
    }});

    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3c")}));
    QCOMPARE(listed, QStringList{QStringLiteral("\u00F5ROKEN.JPG")});
    QCOMPARE(FilesIn(w.folder).size(), withGoodPhoto ? 1 : 0);
    QCOMPARE(opened_.size(), withGoodPhoto ? 1 : 0);
    // Nothing saved: no folder to name.
    QCOMPARE(w->SummaryLabel->text(), withGoodPhoto ? QStringLiteral("2 files found\nRestored: 1, Partial: 0, Skipped: 1\n"
                                                                     "Saved in ") + w.folder
                                                    : QStringLiteral("1 file found\nRestored: 0, Partial: 0, Skipped: 1"));
}

// A deleted photo whose second half is gone stays in the folder as the card holds it: the window
// names it as partial, apart from the skipped photo that is not there, and the summary agrees.
void MainWindowTest::aDamagedPhotoIsKeptAndNamed()
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    auto damaged = MakeTestJpeg(320, 240, 3, true, 0, 90, 0, 8);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() / 2), damaged.end(), 0x11);
    card.Put("DSC_0005.JPG", damaged);
    card.Put("BROKEN.JPG", std::vector<std::uint8_t>(5000, 0x41));
    card.Delete("DSC_0005.JPG");
    card.Delete("BROKEN.JPG");
    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    std::vector<QStringList> lists;
    const auto list = [&](QWidget* d) {
        lists.push_back(d->findChild<QPlainTextEdit*>(QStringLiteral("InfoList"))->toPlainText().split(QLatin1Char('\n')));
        DialogDriver::Press(d, "Button1");
    };
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), list, list});

    QCOMPARE(ClassesOf(seen),
             (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3c"), QStringLiteral("TForm3c")}));
    QCOMPARE(seen[1].Text, QStringLiteral("These files were saved, but are damaged or incomplete:"));
    QCOMPARE(seen[2].Text, QStringLiteral("These files were skipped because damaged:"));
    QCOMPARE(lists, (std::vector<QStringList>{{QStringLiteral("\u00F5SC_0005.JPG")}, {QStringLiteral("\u00F5ROKEN.JPG")}}));
    QCOMPARE(FilesIn(w.folder), QStringList{QStringLiteral("\u00F5SC_0005.JPG")});
    QCOMPARE(w.Saved(QStringLiteral("\u00F5SC_0005.JPG")), damaged);
    QCOMPARE(w->SummaryLabel->text(),
             QStringLiteral("2 files found\nRestored: 0, Partial: 1, Skipped: 1\nSaved in ") + w.folder);
}

// A deleted entry that names the clusters of a photo restored before is not copied again: the
// window names it beside the photo whose bytes it shares.
void MainWindowTest::entriesOfTheSameDataAreNamed()
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    const auto photo = MakeTestJpeg(320, 240, 5);
    card.Put("IMG_0001.JPG", photo);
    card.Delete("IMG_0001.JPG");
    auto image = card.ReadImage();
    const std::vector<std::uint8_t> entry = {0xE5, 'M', 'G', '_', '0', '0', '0', '1', 'J', 'P', 'G'};
    const auto at = static_cast<std::size_t>(std::search(image.begin(), image.end(), entry.begin(), entry.end()) -
                                             image.begin());
    QVERIFY(at < image.size() && at % 32 == 0);
    QCOMPARE(image[at + 32], std::uint8_t{0});
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), 32, image.begin() + static_cast<std::ptrdiff_t>(at + 32));
    image[at + 32 + 7] = '2'; // IMG_0002.JPG, over the same clusters
    testing::WriteFileBytes(card.Image(), image);

    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    QStringList listed;
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), [&](QWidget* d) {
        listed = d->findChild<QPlainTextEdit*>(QStringLiteral("InfoList"))->toPlainText().split(QLatin1Char('\n'));
        DialogDriver::Press(d, "Button1");
    }});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3c")}));
    QCOMPARE(seen[1].Text, QStringLiteral("Not copied again, the same data as a file restored before:"));
    QCOMPARE(listed, QStringList{QStringLiteral("\u00F5MG_0002.JPG = \u00F5MG_0001.JPG")});
    QCOMPARE(FilesIn(w.folder), QStringList{QStringLiteral("\u00F5MG_0001.JPG")});
    QCOMPARE(w.Saved(QStringLiteral("\u00F5MG_0001.JPG")), photo);
}

void MainWindowTest::deepScanReportsPartialPhotos()
{
    // One whole photo, and one whose tail clusters a live file now holds.
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    const auto whole = MakeTestJpeg(128, 96, 7);
    const auto damaged = MakeTestJpeg(640, 480, 8, false, 0, 100);
    const std::size_t head = damaged.size() / 3;
    card.Put("WHOLE.DAT", whole);
    card.Put("HEAD.DAT", std::vector<std::uint8_t>(damaged.begin(), damaged.begin() + static_cast<long>(head)));
    card.Put("OTHER.DAT", std::vector<std::uint8_t>(damaged.size() - head, 0x11));
    card.Delete("WHOLE.DAT");
    card.Delete("HEAD.DAT");
    CardWindow w({{QStringLiteral("card"), Q(card.Image())}});
    const QString& folder = w.folder;
    QStringList listed;
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Deep(), DialogDriver::Ok(), [&](QWidget* d) {
        listed = d->findChild<QPlainTextEdit*>(QStringLiteral("InfoList"))->toPlainText().split(QLatin1Char('\n'));
        DialogDriver::Press(d, "Button1");
    }});

    QCOMPARE(ClassesOf(seen),
             (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a"), QStringLiteral("TForm3c")}));
    QCOMPARE(seen[1].Text,
             QStringLiteral("1 photo was damaged or incomplete: it was saved re-encoded from what could be "
                            "decoded, and is partial."));
    // The partial file is named, under a heading of its own.
    QCOMPARE(seen[2].Text, QStringLiteral("These files were saved, but are damaged or incomplete:"));
    QCOMPARE(listed, QStringList{QStringLiteral("File_2.jpg")});
    QCOMPARE(FilesIn(folder), (QStringList{QStringLiteral("File_1.jpg"), QStringLiteral("File_2.jpg")}));
    QCOMPARE(w.Saved(QStringLiteral("File_1.jpg")), whole);
    QCOMPARE(w->State.PartialCount, std::int64_t{1});
    QCOMPARE(w->State.RestoredCount, std::int64_t{1});
    QCOMPARE(w->Label3b->text(), QStringLiteral("2"));
    QCOMPARE(w->SummaryLabel->text(),
             QStringLiteral("2 files found\nRestored: 1, Partial: 1, Skipped: 0\nSaved in ") + folder);
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(folder)});
}

// Eight pairs of deleted photos whose clusters interleave, as a camera leaves them when it writes
// into the holes of deleted files, on a FAT32 card of 4 KiB clusters. The window's quick scan, and
// then its deep scan into another folder chosen with the Browse button, each bring every one of
// them back byte for byte, count them restored, and save nothing else.
void MainWindowTest::photosInPiecesComeBackWhole()
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 300, .SectorsPerCluster = 8});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> photos;
    for (int pair = 0; pair < 8; ++pair) {
        // Some pairs carry restart markers; pieces of 1 to 3 clusters.
        const int restartRows = pair % 4 == 1 ? 1 : 0;
        for (int k = 0; k < 2; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_%04d.JPG", 2 * pair + k + 1);
            names.emplace_back(name);
            photos.push_back(MakeTestJpeg(480, 360, std::uint32_t(60 + 2 * pair + k), k == 0, 0, 92, restartRows, 12));
        }
        const std::size_t p = names.size() - 2, q = names.size() - 1;
        card.PutInterleaved("DCIM/100CANON", names[p].substr(14), photos[p], names[q].substr(14), photos[q],
                            1 + pair % 3);
        const auto clusters = card.Clusters(names[p]);
        QVERIFY2(std::adjacent_find(clusters.begin(), clusters.end(),
                                    [](std::uint32_t a, std::uint32_t b) { return b != a + 1; }) != clusters.end(),
                 "the photo is in pieces");
    }
    for (const std::string& name : names)
        card.Delete(name);

    // Each saved file is one of the photos, each photo is saved once.
    const auto check = [&](const QString& folder) {
        const QStringList files = FilesIn(folder);
        QCOMPARE(files.size(), int(photos.size()));
        std::vector<bool> back(photos.size(), false);
        for (const QString& file : files) {
            const auto saved = ReadFileBytes((folder + file).toStdString());
            const auto it = std::find(photos.begin(), photos.end(), saved);
            QVERIFY2(it != photos.end(), qPrintable(file + QStringLiteral(" is none of the card's photos")));
            back[std::size_t(it - photos.begin())] = true;
        }
        QCOMPARE(std::count(back.begin(), back.end(), true), std::ptrdiff_t(photos.size()));
    };

    CardWindow w({{QStringLiteral("sdz1 (CANON_DC)"), Q(card.Image())}});
    const std::vector<Seen> quick = Find(w.get(), {DialogDriver::Quick()});
    check(w.folder);
    if (QTest::currentTestFailed())
        return;
    // No damaged list, no partial photos: only the mode question.
    QCOMPARE(ClassesOf(quick), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(w->Label3b->text(), QString::number(photos.size()));
    QCOMPARE(w->State.RestoredCount, std::int64_t(photos.size()));

    const QString deepFolder = Q(w.out / "Deep");
    w->SetFolderPicker([&](QWidget*, const QString&, const QString&) { return deepFolder; });
    w->BrowseButtonClick();
    QCOMPARE(w->OutputFolder(), deepFolder + QLatin1Char('/'));
    const std::vector<Seen> deep = Find(w.get(), {DialogDriver::Deep()});
    check(deepFolder + QLatin1Char('/'));
    QCOMPARE(ClassesOf(deep), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(w->Label3b->text(), QString::number(photos.size()));
    QCOMPARE(w->State.RestoredCount, std::int64_t(photos.size()));
    QCOMPARE(w->State.PartialCount, std::int64_t{0});
    QCOMPARE(opened_, (QList<QUrl>{QUrl::fromLocalFile(w.folder), QUrl::fromLocalFile(deepFolder + QLatin1Char('/'))}));
}

// The placeholders show from the moment the scan runs, not while the mode is asked; they go after
// a run that found nothing, and nothing shows after a card that cannot be scanned.
void MainWindowTest::placeholdersOnlyWhileAScanRuns()
{
    CameraCard card(1);
    TempDir dir;
    const std::filesystem::path empty = dir / "empty.img";
    CardBuilder(empty, {.FatType = 16, .SizeMiB = 16});
    vellimar::testing::WriteFileBytes(dir / "zeros.img", std::vector<std::uint8_t>(1 << 20, 0));
    CardWindow w({card.Drive()});
    const auto pictures = [&w] {
        QString shown;
        for (ThumbnailLabel* image : w->Images)
            shown += image->HasPlaceholder() ? QLatin1Char('?') : image->HasPicture() ? QLatin1Char('P') : QLatin1Char('-');
        return shown;
    };

    QString whileAsked;
    QString whileScanning;
    {
        DialogDriver driver(w.get());
        driver.Then([&](QWidget* d) {
            whileAsked = pictures();
            DialogDriver::Press(d, "Button1");
        });
        driver.DuringScan([&] { whileScanning = pictures(); });
        w->Button1Click();
    }
    QCOMPARE(whileAsked, QStringLiteral("----"));
    QVERIFY2(whileScanning == QLatin1String("????") || whileScanning == QLatin1String("P???"), qPrintable(whileScanning));
    QCOMPARE(pictures(), QStringLiteral("P???")); // a run that found a photo keeps them beside it

    // A card with nothing deleted: the quick scan's offer declined, and the strip is empty again.
    w->AddImageDrive({QStringLiteral("empty"), Q(empty)});
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), DialogDriver::No(), DialogDriver::Ok()});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3b"), QStringLiteral("TForm3a")}));
    QCOMPARE(pictures(), QStringLiteral("----"));

    // A card with no file system whose search sector by sector is declined: no run, and no
    // placeholder at any time.
    Find(w.get(), {DialogDriver::Quick()}); // a photo and placeholders again
    w->AddImageDrive({QStringLiteral("zeros"), Q(dir / "zeros.img")});
    QString whileAskedToSearch;
    const std::vector<Seen> declined = Find(w.get(), {[&](QWidget* d) {
        whileAskedToSearch = pictures();
        DialogDriver::Press(d, "Button2");
    }});
    QCOMPARE(ClassesOf(declined), QStringList{QStringLiteral("TForm3b")});
    QCOMPARE(whileAskedToSearch, QStringLiteral("----"));
    QCOMPARE(pictures(), QStringLiteral("----"));
}

// Where no file browser can be started, the user learns where the files are: after a run and on
// a click of a thumbnail.
void MainWindowTest::noFileBrowserSaysWhereTheFilesAre()
{
    CameraCard card(1);
    CardWindow w({card.Drive()});
    SetUrlOpener([this](const QUrl& url) {
        opened_ << url;
        return false;
    });
    const QString where = QStringLiteral("The file browser could not be opened. The restored files are in ") + w.folder;
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), DialogDriver::Ok()});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a")}));
    QCOMPARE(seen[1].Text, where);
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(w.folder)});

    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Ok());
    QTest::mouseClick(w->Images[0], Qt::LeftButton);
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QCOMPARE(driver.Dialogs[0].Text, where);
}

// A save folder no file can be written to is refused with its reason before the mode is asked for.
void MainWindowTest::readOnlySaveFolderIsRefusedBeforeTheMode()
{
    CameraCard card(1);
    TempDir out;
    const std::filesystem::path locked = out / "locked";
    std::filesystem::create_directory(locked);
    // Its rights keep an ordinary user out; an administrator only a read-only file system.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    bool mounted = false;
    if (::access(locked.c_str(), W_OK) == 0) {
        if (::mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            QSKIP("neither the folder's rights nor a read-only file system keep this user out");
        mounted = true;
    }
    struct Unmount {
        std::filesystem::path p;
        bool on;
        ~Unmount()
        {
            if (on)
                ::umount(p.c_str());
            std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        }
    } unmount{locked, mounted};

    Window w = MakeWindow({card.Drive()}, Q(locked) + QStringLiteral("/"));
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QVERIFY2(driver.Dialogs[0].Text.startsWith(QStringLiteral(
                 "Restored files cannot be written to the folder to save them. Please choose another folder.\n")),
             qPrintable(driver.Dialogs[0].Text));
    QVERIFY(driver.Dialogs[0].Text.size() > 95); // the system's reason follows
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QVERIFY(FilesIn(Q(locked)).isEmpty());
}

void MainWindowTest::validationMessages_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("no drive") << "none" << "Please connect external drive!";
    QTest::newRow("drive not ready") << "missing" << "Drive reading error!";
    QTest::newRow("save folder not creatable") << "noparent" << "Folder to save restored files not found!";
    QTest::newRow("not FAT") << "ntfs" << "Vellimar supports FAT file sytem only!";
    QTest::newRow("FAT unreadable") << "truncated" << "Drive reading error!";
}

void MainWindowTest::validationMessages()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    TempDir dir;
    TempDir out;
    QString folder = Q(out / "Restored Files/");
    std::vector<DriveEntry> drives;
    const QString image = Q(dir / "card.img");
    if (kind == QLatin1String("missing")) {
        drives.push_back({QStringLiteral("sdq1"), Q(dir / "no-such-device")});
    } else if (kind == QLatin1String("ntfs")) {
        std::vector<std::uint8_t> ntfs(1 << 20, 0);
        std::copy_n("NTFS    ", 8, ntfs.begin() + 3);
        vellimar::testing::WriteFileBytes(dir / "card.img", ntfs);
        drives.push_back({QStringLiteral("card"), image});
    } else if (kind == QLatin1String("truncated")) {
        // A real FAT32 card cut off after its boot sectors: the FAT lies beyond the end.
        CardBuilder card(dir / "full.img", {.FatType = 32, .SizeMiB = 40});
        auto bytes = card.ReadImage();
        bytes.resize(16 * 1024);
        vellimar::testing::WriteFileBytes(dir / "card.img", bytes);
        drives.push_back({QStringLiteral("card"), image});
    } else if (kind == QLatin1String("noparent")) {
        CameraCard card(1);
        vellimar::testing::WriteFileBytes(dir / "card.img", ReadFileBytes(card.image));
        drives.push_back({QStringLiteral("card"), image});
        folder = Q(out / "missing" / "Restored Files/");
    }
    Window w = MakeWindow(drives, folder);
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QCOMPARE(driver.Dialogs[0].Text, message);
    // Idle afterwards, nothing written.
    QVERIFY(!w->State.ScanActive);
    QVERIFY(w->DriveBox->isEnabled());
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QCOMPARE(w->Label3b->text(), QStringLiteral("0"));
    QVERIFY(FilesIn(folder).isEmpty());
    QVERIFY(opened_.isEmpty());
}

void MainWindowTest::saveFolderOnTheCardIsRefused()
{
    // A device node of the disk that holds the save folder stands for a card mounted there.
    TempDir out;
    struct stat place {};
    QCOMPARE(::stat(out.Path().c_str(), &place), 0);
    const std::filesystem::path node = out / "sdz1";
    if (::mknod(node.c_str(), S_IFBLK | 0600, place.st_dev) != 0)
        QSKIP("device nodes cannot be made here");
    const QString folder = Q(out / "Restored Files/");
    Window w = MakeWindow({{QStringLiteral("sdz1"), Q(node)}}, folder);
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QVERIFY(driver.Dialogs[0].Text.contains(QStringLiteral("on the drive being searched")));
    // Refused before anything was made: not even the folder.
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
}

void MainWindowTest::stopAnswered_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes stops the scan") << true;
    QTest::newRow("No lets it go on") << false;
}

void MainWindowTest::stopAnswered()
{
    QFETCH(bool, yes);
    CameraCard card;
    CardWindow w({card.Drive()});
    const QString& folder = w.folder;
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Quick());
    bool stopLook = false;
    driver.DuringScan([&] {
        stopLook = w->Button1->Label()->text() == QLatin1String("Stop") && !w->DriveBox->isEnabled();
        w->Button1Click(); // the second click: the cancel question
    });
    driver.Then(yes ? DialogDriver::Yes() : DialogDriver::No());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    QVERIFY(stopLook);
    QCOMPARE(driver.Dialogs[1].Class, QStringLiteral("TForm3b"));
    QCOMPARE(driver.Dialogs[1].Text, QStringLiteral("Are you sure you want to cancel operation?"));
    QVERIFY(!w->Cancelling());
    QVERIFY(!w->State.ScanActive);
    if (yes) {
        // Stopped before the first photo: no offer of a deep scan, only the message.
        QCOMPARE(driver.Classes(),
                 (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3b"), QStringLiteral("TForm3a")}));
        QCOMPARE(driver.Dialogs[2].Text, QStringLiteral("Deleted files not found."));
        QVERIFY(FilesIn(folder).isEmpty());
        QCOMPARE(w->SummaryLabel->text(), QStringLiteral("0 files found"));
    } else {
        QCOMPARE(driver.Classes(), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3b")}));
        QCOMPARE(FilesIn(folder).size(), 3);
        QCOMPARE(w->Label3b->text(), QStringLiteral("3"));
        QVERIFY(w->SummaryLabel->text().startsWith(QStringLiteral("3 files found\nRestored: 3,")));
    }
    QVERIFY(w->SummaryLabel->isVisible());
}

void MainWindowTest::clickWhileCancellingIsIgnored()
{
    CameraCard card(1);
    CardWindow w({card.Drive()});
    DialogDriver driver(w.get());
    // A run on the stack: the click is Stop, and Yes leaves the window cancelling.
    w->State.ScanActive = true;
    driver.Then(DialogDriver::Yes());
    w->Button1Click();
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3b")});
    QVERIFY(!w->State.ScanActive);
    QVERIFY(w->Cancelling());
    // Clicks now do nothing at all: no dialog, no run.
    w->Button1Click();
    w->Button1Click();
    QTest::qWait(30);
    QCOMPARE(driver.Dialogs.size(), std::size_t{1});
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QVERIFY(!QFileInfo::exists(w.folder));
}

void MainWindowTest::closeIsRefusedDuringAScan()
{
    CameraCard card;
    CardWindow w({card.Drive()});
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Quick());
    bool visibleAfterClose = false;
    driver.DuringScan([&] {
        w->close();
        w->Button2Click();
        visibleAfterClose = w->isVisible() && w->State.ScanActive;
    });
    w->Button1Click();
    QVERIFY(visibleAfterClose);
    QCOMPARE(FilesIn(w.folder).size(), 3);
    // Idle again, the Close button closes.
    w->Button2Click();
    QVERIFY(!w->isVisible());
}

void MainWindowTest::deviceChangeEndsAScan()
{
    CameraCard card;
    CardWindow w({card.Drive()});
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Quick());
    driver.DuringScan([&] { w->DeviceChange(); });
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    // Ended like a stopped scan: no cancel question, no offer, the cursor as it was.
    QCOMPARE(driver.Classes(), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a")}));
    QCOMPARE(driver.Dialogs[1].Text, QStringLiteral("Deleted files not found."));
    QVERIFY(!w->State.ScanActive);
    QVERIFY(!w->Cancelling());
    QCOMPARE(w->DriveBox->count(), 1);
    QVERIFY(FilesIn(w.folder).isEmpty());
}

// A drive list whose card is taken out when `pulled` is set.
class PulledDriveSource final : public DriveSource {
public:
    PulledDriveSource(std::vector<DriveEntry> drives, const bool& pulled) : drives_(std::move(drives)), pulled_(pulled) {}
    std::vector<DriveEntry> RemovableDrives() override { return pulled_ ? std::vector<DriveEntry>{} : drives_; }

private:
    std::vector<DriveEntry> drives_;
    const bool& pulled_;
};

void MainWindowTest::cardTakenOutIsToldWithTheWayOn()
{
    CameraCard card;
    TempDir out;
    bool pulled = false;
    TForm1a::Options options;
    options.ProgramFolder = Data;
    options.Drives = std::make_unique<PulledDriveSource>(std::vector<DriveEntry>{card.Drive()}, pulled);
    options.WatchDevices = false;
    Window w{CreateForms(std::move(options))};
    w->SetOutputFolder(Q(out / "Restored Files/"));
    w->show();
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Quick());
    driver.DuringScan([&] {
        pulled = true;
        w->DeviceChange();
    });
    driver.Then(DialogDriver::Ok());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    // The scan ended as at a device change; the user learns the card went away and how to go on.
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->DriveBox->count(), 0);
    QCOMPARE(driver.Classes(),
             (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a"), QStringLiteral("TForm3a")}));
    QCOMPARE(driver.Dialogs[1].Text, w->Texts.ReadString(QStringLiteral("Drive"), QStringLiteral("CardGone"),
                                                          QStringLiteral("?")));
    QVERIFY2(driver.Dialogs[1].Text.contains(QStringLiteral("goes on from where it was")),
             qPrintable(driver.Dialogs[1].Text));
}

void MainWindowTest::writeFailureIsReported_data()
{
    QTest::addColumn<bool>("deep");
    QTest::newRow("quick scan") << false;
    QTest::newRow("deep scan: nothing counted yet") << true;
}

void MainWindowTest::writeFailureIsReported()
{
    QFETCH(bool, deep);
    // A save folder too small for even one photo.
    CameraCard card(2, 200 * 1024);
    TempDir out;
    const std::filesystem::path small = out / "small";
    std::filesystem::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("a small file system cannot be mounted here");
    struct Unmount {
        std::filesystem::path p;
        ~Unmount() { ::umount(p.c_str()); }
    } unmount{small};

    const QString folder = Q(small) + QStringLiteral("/");
    Window w = MakeWindow({card.Drive()}, folder);
    DialogDriver driver(w.get());
    driver.Then(deep ? DialogDriver::Deep() : DialogDriver::Quick());
    driver.Then(DialogDriver::Ok());
    driver.Then(DialogDriver::Ok());
    w->Button1Click();

    // The write error alone: no "not found" after it, whatever was counted.
    QCOMPARE(driver.Classes(), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a")}));
    QVERIFY2(driver.Dialogs[1].Text.startsWith(QStringLiteral("Restored files could not be written:\n")),
             qPrintable(driver.Dialogs[1].Text));
    QVERIFY(driver.Dialogs[1].Text.size() > 40); // the cause follows
    // No placeholder stands for a photo after the failure.
    for (ThumbnailLabel* image : w->Images)
        QVERIFY(!image->HasPlaceholder());
    // The run ended normally.
    QVERIFY(!w->State.ScanActive);
    QCOMPARE(w->Button1->Label()->text(), QStringLiteral("Find"));
    QVERIFY(w->DriveBox->isEnabled());
}

void MainWindowTest::namesTakenInTheSaveFolderAreReported()
{
    CameraCard card(2);
    // The first run restores the photos; the second finds them there, byte for byte, and saves
    // nothing again; the third finds their names taken by other bytes.
    CardWindow w({card.Drive()});
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Quick()})), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Quick()})), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(FilesIn(w.folder).size(), 2);
    QCOMPARE(w->State.RestoredCount, std::int64_t{2});
    ChangeBytes(w.folder);
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), DialogDriver::Ok()});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a")}));
    QVERIFY2(seen[1].Text.startsWith(QStringLiteral("2 restored files were saved under a new name")),
             qPrintable(seen[1].Text));
    QCOMPARE(FilesIn(w.folder).size(), 4); // nothing replaced
}

// A card that holds both Img.jpg and Img (2).jpg: both come back under their own names, and no
// rename is reported; a second run into the same folder renames both and says so.
void MainWindowTest::numberedNamesOnTheCardAreNoRename()
{
    TempDir cardDir;
    const std::filesystem::path image = cardDir / "card.img";
    {
        CardBuilder card(image, {.FatType = 32, .SizeMiB = 40});
        card.Put("Img.jpg", MakeTestJpeg(64, 48, 1));
        card.Put("Img (2).jpg", MakeTestJpeg(64, 48, 2));
        card.Delete("Img.jpg");
        card.Delete("Img (2).jpg");
    }
    CardWindow w({{QStringLiteral("card.img"), Q(image)}});
    QCOMPARE(ClassesOf(Find(w.get(), {DialogDriver::Quick()})), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(FilesIn(w.folder), (QStringList{QStringLiteral("Img (2).jpg"), QStringLiteral("Img.jpg")}));
    ChangeBytes(w.folder);
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), DialogDriver::Ok()});
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a")}));
    QVERIFY2(seen[1].Text.startsWith(QStringLiteral("2 restored files were saved under a new name")),
             qPrintable(seen[1].Text));
    QCOMPARE(FilesIn(w.folder).size(), 4);
}

// A card whose reads fail from one byte on, as when it is pulled out during the scan.
class FailingDevice final : public RawDevice {
public:
    FailingDevice(const std::string& path, std::uint64_t failFrom) : file_(path), failFrom_(failFrom) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        return offset + count <= failFrom_ && file_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return file_.FileSystemName(); }
    std::uint64_t SizeBytes() override { return file_.SizeBytes(); }
    CardGoneCause GoneCause() override { return CardGoneCause::NoMedium; } // asked after a failed read

private:
    FileDevice file_;
    std::uint64_t failFrom_;
};

void MainWindowTest::readFailuresAreReported()
{
    TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    std::uint32_t firstCluster = 0;
    {
        CardBuilder card(image, {.FatType = 32, .SizeMiB = 40});
        card.MakeDir("DCIM");
        card.Put("DCIM/IMG_0001.JPG", MakeTestJpeg(320, 240, 1, false, 64 * 1024));
        firstCluster = card.Clusters("DCIM/IMG_0001.JPG").at(0);
        card.Delete("DCIM/IMG_0001.JPG");
    }
    Volume probe;
    QVERIFY(OpenVolume(probe, image.string()).Opened());
    // The photo's first sectors read, the rest of it does not.
    const auto failFrom = std::uint64_t(probe.ClusterToSector(firstCluster) * probe.Geometry.SectorSize + 4096);

    CardWindow w({{QStringLiteral("card"), Q(image)}});
    w->Vol = Volume(DeviceOpener([failFrom](const std::string& path) -> std::shared_ptr<RawDevice> {
        return std::make_shared<FailingDevice>(path, failFrom);
    }));
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), DialogDriver::Ok()});

    QCOMPARE(ClassesOf(seen).value(1), QStringLiteral("TForm3a"));
    QVERIFY2(seen[1].Text.startsWith(QStringLiteral("Drive reading error!\n")), qPrintable(seen[1].Text));
    QVERIFY2(seen[1].Text.contains(QRegularExpression(QStringLiteral("\\b[0-9]+ reads? of the drive failed"))),
             qPrintable(seen[1].Text));
    QVERIFY(FilesIn(w.folder).isEmpty()); // no incomplete photo
    QVERIFY(!w->State.ScanActive);
}

// One sector inside a deleted photo fails: the photo is saved with that sector's bytes left empty,
// and named partial beside their range.
void MainWindowTest::aPhotoWithAnUnreadableStretchIsNamedWithIt()
{
    TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    const std::vector<std::uint8_t> photo = MakeTestJpeg(320, 240, 2, false, 40 * 1024);
    std::uint32_t firstCluster = 0;
    {
        CardBuilder card(image, {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
        card.Put("KEEP.JPG", MakeTestJpeg(40, 40, 3));
        card.Put("IMG_0001.JPG", photo);
        firstCluster = card.Clusters("IMG_0001.JPG").at(0);
        card.Delete("IMG_0001.JPG");
    }
    Volume probe;
    QVERIFY(OpenVolume(probe, image.string()).Opened());
    const auto bad = static_cast<std::uint64_t>(probe.ClusterToSector(firstCluster) + 9); // bytes 4608-5119

    CardWindow w({{QStringLiteral("card"), Q(image)}});
    w->Vol = Volume(DeviceOpener([bad](const std::string& path) -> std::shared_ptr<RawDevice> {
        auto device = std::make_shared<testing::FaultyDevice>(std::make_shared<FileDevice>(path));
        device->FailSectors(bad);
        return device;
    }));
    QStringList listed;
    const auto list = [&](QWidget* d) {
        if (auto* names = d->findChild<QPlainTextEdit*>(QStringLiteral("InfoList")))
            listed = names->toPlainText().split(QLatin1Char('\n'));
        DialogDriver::Press(d, "Button1");
    };
    const std::vector<Seen> seen = Find(w.get(), {DialogDriver::Quick(), list, list});

    // The failed reads, then the partial file.
    QCOMPARE(ClassesOf(seen), (QStringList{QStringLiteral("TForm1b"), QStringLiteral("TForm3a"), QStringLiteral("TForm3c")}));
    QCOMPARE(seen[2].Text, QStringLiteral("These files were saved, but are damaged or incomplete:"));
    const QString name = QStringLiteral("\u00F5MG_0001.JPG");
    QCOMPARE(listed, QStringList{name + QStringLiteral(": bytes 4608-5119 could not be read and are left empty")});
    std::vector<std::uint8_t> expected = photo;
    std::fill(expected.begin() + 4608, expected.begin() + 5120, 0);
    QCOMPARE(FilesIn(w.folder), QStringList{name});
    QVERIFY(w.Saved(name) == expected);
    QVERIFY(w->SummaryLabel->text().contains(QStringLiteral("Restored: 0, Partial: 1, Skipped: 0")));
}

void MainWindowTest::noticeAtClose_data()
{
    QTest::addColumn<bool>("scribbet");
    QTest::addColumn<bool>("grenfold");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("both on: the first only") << true << true << QStringList{QStringLiteral("TForm4a")};
    QTest::newRow("second only") << false << true << QStringList{QStringLiteral("TForm4b")};
    QTest::newRow("first only") << true << false << QStringList{QStringLiteral("TForm4a")};
    QTest::newRow("none") << false << false << QStringList{};
}

void MainWindowTest::noticeAtClose()
{
    QFETCH(bool, scribbet);
    QFETCH(bool, grenfold);
    QFETCH(QStringList, shown);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("ScribbetWindow"), scribbet);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("GrenfoldWindow"), grenfold);
    TempDir out;
    Window w = MakeWindow({}, Q(out / "R/"));
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("ScribbetWindow"), false);
    RegWriteBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("GrenfoldWindow"), false);
    DialogDriver driver(w.get());
    bool mainHidden = false;
    driver.Then([&](QWidget* d) {
        // A later start wakes the copy while its notice shows: the window stays hidden.
        w->EventMessage();
        mainHidden = !w->isVisible();
        qobject_cast<QDialog*>(d)->reject();
    });
    w->Button2Click();
    QCOMPARE(driver.Classes(), shown);
    if (!shown.isEmpty())
        QVERIFY(mainHidden);
    QVERIFY(!w->isVisible());
}

void MainWindowTest::wakeUpRestoresTheWindow()
{
    TempDir out;
    Window w = MakeWindow({}, Q(out / "R/"));
    w->showMinimized();
    QTRY_VERIFY(w->isMinimized());
    w->EventMessage();
    QVERIFY(!w->isMinimized());
    QVERIFY(w->isVisible());
}

void MainWindowTest::folderDialog()
{
    TempDir out;
    const QString start = Q(out / "Restored Files/");
    Window w = MakeWindow({}, start);
    QString titleSeen;
    QString chosen;
    w->SetFolderPicker([&](QWidget*, const QString& title, const QString& initial) {
        titleSeen = title;
        Q_UNUSED(initial);
        return chosen;
    });
    // Cancelled: both stay.
    w->BrowseButtonClick();
    QCOMPARE(titleSeen, QStringLiteral("Select folder to save restored files"));
    QCOMPARE(w->BrowseEdit->text(), start);
    QCOMPARE(w->OutputFolder(), start);
    // Chosen: shown without, kept with the trailing "/".
    chosen = Q(out / "Photos");
    w->BrowseButtonClick();
    QCOMPARE(w->BrowseEdit->text(), chosen);
    QCOMPARE(w->OutputFolder(), chosen + QLatin1Char('/'));
    // Not while a scan runs.
    w->State.ScanActive = true;
    chosen = Q(out / "Other");
    w->BrowseButtonClick();
    QCOMPARE(w->BrowseEdit->text(), Q(out / "Photos"));
    w->State.ScanActive = false;
}

void MainWindowTest::helpOpensThePageOrSaysItIsMissing()
{
    TempDir out;
    {
        Window w = MakeWindow({}, Q(out / "R/"));
        w->TopButton2Click();
        QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(Data + QStringLiteral("Vellimar.html"))});
    }
    TempDir emptyData;
    Window w = MakeWindow({}, Q(out / "R/"), Q(emptyData.Path()) + QStringLiteral("/"));
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::Ok());
    QTest::keyClick(w.get(), Qt::Key_F1, Qt::ShiftModifier);
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QCOMPARE(driver.Dialogs[0].Text, QStringLiteral("Help file not found!"));
}

void MainWindowTest::tabWalksTheWindowAndItsButtons()
{
    TempDir out;
    Window w = MakeWindow({{QStringLiteral("sdb1"), QStringLiteral("/dev/sdb1")}}, Q(out / "R/"));
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QCOMPARE(QApplication::focusWidget(), w->DriveBox);
    QList<QWidget*> stops;
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops << QApplication::focusWidget();
    }
    const QList<QWidget*> expected{w->BrowseEdit,         w->BrowseButton->Focus(), w->Button1->Focus(),
                                   w->Button2->Focus(),   w->TopButton1->Focus(),   w->TopButton2->Focus(),
                                   w->TopButton3->Focus(), w->TopButton4->Focus(),  w->DriveBox};
    QCOMPARE(stops, expected);
    // Space on About opens it; Enter in it closes it again.
    DialogDriver driver(w.get());
    driver.Then([](QWidget* d) { QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Return); });
    w->TopButton1->Focus()->setFocus();
    QTest::keyClick(w->TopButton1->Focus(), Qt::Key_Space);
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm2a")});
    QVERIFY(!w.forms.Form2a->isVisible());
}

void MainWindowTest::keysAloneRunAScan_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Enter on the drive list") << "DriveBox" << int(Qt::Key_Return) << 0;
    QTest::newRow("Space on Find") << "Button1Focus" << int(Qt::Key_Space) << 0;
    QTest::newRow("Enter on Find") << "Button1Focus" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Alt+F on the folder field") << "BrowseEdit" << int(Qt::Key_F) << int(Qt::AltModifier);
}

// Find, the mode dialog's Continue and the run, with the keyboard alone.
void MainWindowTest::keysAloneRunAScan()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    CameraCard card(2);
    CardWindow w({card.Drive()});
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QWidget* target = w->findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    DialogDriver driver(w.get());
    driver.Then(DialogDriver::ContinueByKeys());
    QWidget* focusDuringScan = nullptr;
    driver.DuringScan([&] { focusDuringScan = w->focusWidget(); });
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm1b")});
    QCOMPARE(focusDuringScan, w->Button1->Focus()); // Enter or Space there is Stop
    QCOMPARE(FilesIn(w.folder).size(), 2);
    QCOMPARE(w->Label3b->text(), QStringLiteral("2"));
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(w.folder)});
}

// The time left follows the pace of the deep scan's clusters, from the window's own clock.
void MainWindowTest::timeLeftOfADeepScan()
{
    TempDir out;
    Window w = MakeWindow({}, Q(out / "R/"));
    using Clock = TimeLeftEstimate::Clock;
    Clock::time_point now = Clock::now();
    w->SetClock([&now] { return now; });
    QVERIFY(w->TimeLeftLabel->isHidden());
    w->SetPositionCaption(PositionCaption::Cluster);
    w->SetTotal(262143);
    w->SetPosition(2);
    now += std::chrono::milliseconds(1500);
    w->SetPosition(5000);
    QVERIFY(w->TimeLeftLabel->isHidden()); // too early to tell a pace
    now += std::chrono::milliseconds(1500);
    w->SetPosition(26214); // a tenth in 3 s: 27 s for the rest
    QVERIFY(w->TimeLeftLabel->isVisible());
    QCOMPARE(w->TimeLeftLabel->text(), QStringLiteral("Time left: 0:27"));
    now += std::chrono::seconds(3597);
    w->SetPosition(131071); // half in an hour: an hour more
    QCOMPARE(w->TimeLeftLabel->text(), QStringLiteral("Time left: 1:00:00"));
    // A quick scan's folders tell no pace.
    w->SetPositionCaption(PositionCaption::Folder);
    w->SetTotal(10);
    now += std::chrono::seconds(5);
    w->SetPosition(5);
    QVERIFY(w->TimeLeftLabel->isHidden());
}

void MainWindowTest::durationTexts_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0:00";
    QTest::newRow("under a minute") << qint64(59) << "0:59";
    QTest::newRow("minutes") << qint64(61) << "1:01";
    QTest::newRow("an hour") << qint64(3600) << "1:00:00";
    QTest::newRow("hours") << qint64(36125) << "10:02:05";
}

void MainWindowTest::durationTexts()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(DurationText(seconds), text);
}

void MainWindowTest::keysInADialogStayInTheDialog_data()
{
    QTest::addColumn<QString>("dialog");
    for (const char* name : {"TForm1b", "TForm2a", "TForm3a", "TForm3b", "TForm3c", "TForm4a"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void MainWindowTest::keysInADialogStayInTheDialog()
{
    QFETCH(QString, dialog);
    TempDir out;
    // The help page is there: F1 reaching the main window would open it.
    Window w = MakeWindow({}, Q(out / "R/"));
    QDialog* d = nullptr;
    if (dialog == QLatin1String("TForm1b"))
        d = w.forms.Form1b;
    else if (dialog == QLatin1String("TForm2a"))
        d = w.forms.Form2a;
    else if (dialog == QLatin1String("TForm3a"))
        d = w.forms.Form3a;
    else if (dialog == QLatin1String("TForm3b"))
        d = w.forms.Form3b;
    else if (dialog == QLatin1String("TForm3c"))
        d = new TForm3c(w->Texts, w->LanguageIndex, w->ProgramFolder, w.get());
    else
        d = new TForm4a(w->Texts, w->LanguageIndex, w->ProgramFolder, w.get());
    QVERIFY(d && d->parentWidget() == w.get());

    bool openAfterF1 = false;
    QTimer::singleShot(0, d, [&] {
        QWidget* focus = d->focusWidget() ? d->focusWidget() : d;
        QTest::keyClick(d, Qt::Key_F1);
        QTest::keyClick(focus, Qt::Key_F1);
        QTest::keyClick(focus, Qt::Key_F1, Qt::ShiftModifier);
        openAfterF1 = d->isVisible() && QApplication::activeModalWidget() == d;
        QTest::keyClick(focus, Qt::Key_Escape);
    });
    QCOMPARE(d->exec(), int(QDialog::Rejected));
    QVERIFY(openAfterF1);
    QVERIFY(opened_.isEmpty()); // no help page
    QVERIFY(w->isVisible());
    // F1 in the main window itself still opens it.
    QTest::keyClick(w.get(), Qt::Key_F1);
    QCOMPARE(opened_.size(), 1);
}

void MainWindowTest::missingHelpLeavesTheOpenMessageAlone()
{
    TempDir dir;
    TempDir out;
    TempDir emptyData; // no help page
    Window w = MakeWindow({{QStringLiteral("sdq1"), Q(dir / "no-such-device")}}, Q(out / "R/"),
                          Q(emptyData.Path()) + QStringLiteral("/"));
    DialogDriver driver(w.get());
    QString textAfterF1;
    driver.Then([&](QWidget* d) {
        QTest::keyClick(d, Qt::Key_F1);
        textAfterF1 = d->findChild<QLabel*>(QStringLiteral("InfoLabel"))->text();
        DialogDriver::Press(d, "Button1");
    });
    w->Button1Click();
    QCOMPARE(driver.Classes(), QStringList{QStringLiteral("TForm3a")});
    QCOMPARE(driver.Dialogs[0].Text, QStringLiteral("Drive reading error!"));
    QCOMPARE(textAfterF1, QStringLiteral("Drive reading error!"));
}

void MainWindowTest::thumbnailClick()
{
    CameraCard card(1);
    CardWindow w({card.Drive()});
    // Before any scan the thumbnails are empty: nothing happens.
    QTest::mouseClick(w->Images[0], Qt::LeftButton);
    QVERIFY(opened_.isEmpty());
    Find(w.get(), {DialogDriver::Quick()});
    opened_.clear();
    QTest::mouseClick(w->Images[3], Qt::LeftButton); // the placeholder counts too
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(w.folder)});
}

void MainWindowTest::animationStartsAgainAtPosition70()
{
    TempDir out;
    Window w = MakeWindow({}, Q(out / "R/"));
    QVERIFY(w->AnimationAvailable);
    w->AviMovie->setFileName(Data + QStringLiteral("Find.gif"));
    QVERIFY(w->AviMovie->jumpToFrame(70));
    w->AviTimerEvent();
    QVERIFY(w->AviMovie->currentFrameNumber() < 70);
    QCOMPARE(w->AviMovie->state(), QMovie::Running);
    w->AviMovie->stop();
    QVERIFY(w->AviMovie->jumpToFrame(40));
    w->AviTimerEvent();
    QCOMPARE(w->AviMovie->currentFrameNumber(), 40); // any other position is left alone
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
