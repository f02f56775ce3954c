// The main window: the drive list, the save folder, the scan position, found counter, thumbnails
// and search animation, the Find/Stop and Close commands and the four title buttons. The scan run
// lives inside the Find command's click handler on this one thread; the engine reaches back
// through ScanHost, which this window implements.
#pragma once

#include "chrome/SkinnedWindow.h"
#include "filesystems/Volume.h"
#include "filesystems/OpenVolume.h"
#include "scan/RecoveryRun.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"
#include "shell/RunProgress.h"
#include "shell/platform/Drives.h"
#include "texts/LanguageTexts.h"

#include <QLabel>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QFrame;
class QLineEdit;
class QMovie;
class QProgressBar;
class QTimer;

namespace vellimar {

class DeviceMonitor;
class UdisksService;
class TForm1b;
class TForm2a;
class TForm3a;
class TForm3b;

// The side of a thumbnail's square.
inline constexpr int kThumbnailSize = 70;

// A thumbnail: a 70 x 70 picture that reports clicks.
class ThumbnailLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    bool HasPicture() const { return hasPicture_; }
    // The placeholder of a scan that runs, until a photo takes its place.
    bool HasPlaceholder() const { return hasPlaceholder_; }
    void SetPicture(const QPixmap& picture, bool placeholder = false);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool hasPicture_ = false;
    bool hasPlaceholder_ = false;
};

class TForm1a : public SkinnedWindow, public ScanHost {
    Q_OBJECT
public:
    struct Options {
        QString ProgramFolder;                 // the data folder, with a trailing "/"
        std::unique_ptr<DriveSource> Drives;   // the disk service's drives (else sysfs) when empty
        bool WatchDevices = true;              // follow device changes (udev and the disk service)
        // Opens the drives the user may not read, and lists the drives; the one on the system bus
        // when empty.
        std::shared_ptr<UdisksService> DiskService;
        // The language of this run (0 English ... 5 Russian), chosen on the command line; when empty,
        // the setting "Language", or the system's language where there is no such setting.
        std::optional<int> Language;
    };

    // CreateForm: settings, language, texts, the position row, the scan objects, the save folder.
    explicit TForm1a(Options options);
    // DestroyForm.
    ~TForm1a() override;

    // The dialogs created after this window at start-up.
    void SetDialogs(TForm1b* form1b, TForm2a* form2a, TForm3a* form3a, TForm3b* form3b);

    // Module state.
    QString ProgramFolder;
    int LanguageIndex = 0;
    QString LanguageFileName;
    LanguageTexts Texts;
    KindSet Kinds = KindSet::All(); // the kinds of file a scan brings back (setting "Kinds")
    bool ShowScribbetNotice = true;
    bool ShowGrenfoldNotice = true;
    bool AnimationAvailable = false;
    ScanState State;
    Volume Vol;

    // The save folder, always with a trailing "/".
    QString OutputFolder() const;
    void SetOutputFolder(const QString& folder);

    // Controls.
    SkinButton* TopButton1 = nullptr; // About
    SkinButton* TopButton2 = nullptr; // Help
    SkinButton* TopButton3 = nullptr; // Minimize
    SkinButton* TopButton4 = nullptr; // Close
    SkinButton* BrowseButton = nullptr;
    SkinButton* Button1 = nullptr;    // Find / Stop
    SkinButton* Button2 = nullptr;    // Close
    QLabel* DriveLabel = nullptr;
    QComboBox* DriveBox = nullptr;
    std::array<ThumbnailLabel*, 4> Images{};
    QLabel* Label1a = nullptr;
    QLabel* Label1b = nullptr;
    QLabel* Label2a = nullptr;
    QLabel* Label2b = nullptr;
    QLabel* Label3a = nullptr;
    QLabel* Label3b = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QLabel* BrowseLabel = nullptr;
    QLineEdit* BrowseEdit = nullptr;
    QFrame* AviPanel = nullptr;
    QLabel* AviPlayer = nullptr;
    QMovie* AviMovie = nullptr;
    QTimer* AviTimer = nullptr;
    QLabel* TimeLeftLabel = nullptr; // a deep scan's time left, under the animation
    QLabel* BadSectorsLabel = nullptr; // the sectors that could not be read, above it
    QLabel* SummaryLabel = nullptr;  // what the last run found and where it saved it

    // Handlers.
    void ShowForm();
    void DeviceChange();
    void DriveBoxChange();
    void AviTimerEvent();
    void TopButton1Click();
    void TopButton2Click();
    void TopButton3Click();
    void BrowseButtonClick();
    void ImageClick();
    void EventMessage(); // a later copy asked this one to come to the front
    // A card image that a later start was given (--drive): listed at the top from now on and
    // chosen, unless a scan runs.
    void AddImageDrive(const DriveEntry& drive);
    void Button1Click(); // Find / Stop
    void Button2Click(); // Close

    // The folder dialog (title, initial folder) -> chosen folder, or empty when cancelled.
    using FolderPicker = std::function<QString(QWidget* owner, const QString& title, const QString& initial)>;
    void SetFolderPicker(FolderPicker picker) { folderPicker_ = std::move(picker); }
    QString BrowseForFolder(const QString& title, const QString& initialFolder);

    bool Cancelling() const;

    // The clock of the time left (tests put in their own).
    void SetClock(std::function<TimeLeftEstimate::Clock::time_point()> clock);
    // The summary of a run's end in the place of the animation; `folder` empty when nothing was saved.
    void ShowSummary(const RunCounts& counts, const QString& folder);
    void HideSummary();
    // The folder handed to the file browser; where none starts, the user is told where it is.
    void ShowFolder(const QString& folder);
    QString SummaryText(const RunCounts& counts, const QString& folder) const;

signals:
    // The window has closed for good: the program ends. (It hides itself before a notice, so the
    // platform does not see the last window close.)
    void FormClosed();

public:
    // ScanHost.
    void PumpEvents() override;
    void SetPositionCaption(PositionCaption caption) override;
    void SetPosition(std::int64_t position) override;
    void SetTotal(std::int64_t total) override;
    void SetFoundCount(std::int64_t found) override;
    void StepProgress() override;
    void ShowPreview(int slot, const Bitmap& photo) override;

protected:
    bool FormKeyDown(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override; // CloseForm

private:
    void CreateControls();
    void CreateButtons();
    void ConnectButtons();
    // The drive list, the thumbnails, the position row, the progress bar and the save folder.
    void CreateScanControls();
    void CreateAnimation();
    void CreateRunLabels();
    TimeLeftEstimate::Clock::time_point Now() const;
    void StartTimeLeft(PositionCaption caption);
    void UpdateTimeLeft(std::int64_t position);
    void StopTimeLeft();
    // The line under the animation: the time left where it is known, and the sectors that could
    // not be read once there are any.
    void ShowRunNote();
    QString Text(const char* section, const char* key) const;
    // A text holding a count, in the plural form of the count in the window's language.
    QString CountedText(const char* section, const char* key, std::int64_t count) const;
    // The run brings back JPEG photos alone: the reports keep their words for photos.
    bool OnlyPhotos() const { return Kinds == JpegOnly(); }
    static KindSet JpegOnly()
    {
        KindSet k = KindSet::None();
        k.Add(FileKind::Jpeg);
        return k;
    }
    void ShowInfo(const QString& text);
    bool AskYes(const QString& text);
    void RunningLook();
    void IdleLook();
    void SetBusyCursor(bool busy);
    void ClearThumbnails();   // placeholders in every thumbnail
    void EmptyThumbnails();   // no picture in any
    void DropPlaceholders();  // the placeholders go, the photos stay
    void StartAnimation();
    void StopAnimation();
    // The steps of the Find command (FindCommand.cpp), in their order. Those answering a bool or
    // an optional have told the user why when the run cannot go on.
    void AskToStop();
    std::optional<QString> ChosenDrive();
    bool OpenDrive(const QString& drive);
    bool MakeSaveFolder(const QString& folder);
    bool ReadFileSystem(const QString& drive);
    // What opening the card took beyond its boot sector (a backup, a search, a rebuilt geometry, a
    // short image), told before the scan.
    void ReportOpen(const OpenResult& opened);
    int AskMode();
    void Scan(RecoveryRun& run, int mode);
    void ShowRunSummary(const RecoveryRun& run, const QString& folder);
    // `cardGone`: the card went away during the run (its reads, or a device change that took it).
    void ReportTrouble(const RecoveryRun& run, bool cardGone);
    void ReportOutcome(const RecoveryRun& run, const QString& folder);
    // The names in the skipped-files dialog, under `heading` where one is given.
    void ShowNames(const std::vector<std::string>& names, const QString& heading = QString());
    void ReportRenamedFiles();
    // A drive entry for each FAT or exFAT partition of an image of a whole card with several; the
    // entry itself for any other drive.
    std::vector<DriveEntry> PartitionEntries(const DriveEntry& image);
    void AddDriveItem(const DriveEntry& drive, int at = -1);

    std::unique_ptr<DriveSource> drives_;
    std::vector<DriveEntry> addedDrives_; // handed over by later starts
    std::shared_ptr<UdisksService> diskService_;
    DeviceMonitor* deviceMonitor_ = nullptr;
    FolderPicker folderPicker_;
    bool closing_ = false; // closed for good; a notice may still be showing
    TForm1b* form1b_ = nullptr;
    TForm2a* form2a_ = nullptr;
    TForm3a* form3a_ = nullptr;
    TForm3b* form3b_ = nullptr;
    bool overrideCursor_ = false;
    std::int64_t total_ = 0; // the engine's last total
    PositionCaption caption_ = PositionCaption::Folder; // the scan the engine reported last
    TimeLeftEstimate timeLeft_;
    QString timeLeftText_;           // the time left last told, empty while it is not known
    std::uint64_t badSectorsShown_ = 0;
    bool devicesChangedInRun_ = false; // a device change ended the run
    std::function<TimeLeftEstimate::Clock::time_point()> clock_;
    bool rawScan_ = false; // the card holds no readable file system: it is searched sector by sector
};

// The windows of the program, created in start-up order: TForm1a, TForm1b, TForm2a, TForm3a,
// TForm3b. The dialogs belong to the main window.
struct Forms {
    std::unique_ptr<TForm1a> Form1a;
    TForm1b* Form1b = nullptr;
    TForm2a* Form2a = nullptr;
    TForm3a* Form3a = nullptr;
    TForm3b* Form3b = nullptr;
};
Forms CreateForms(TForm1a::Options options);

// The placeholder a thumbnail shows from the start of a scan until a photo takes its place.
QPixmap PlaceholderPicture();

} // namespace vellimar
