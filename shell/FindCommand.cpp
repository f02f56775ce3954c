// The Find command of the main window and the scan run it drives, from the checks of the drive and
// the save folder to the report at the end. The whole run stays inside Button1Click, which reads as
// its list of steps; the engine lets events through, so a second click arrives here again and
// becomes the cancel question.
#include "shell/Unit1a.h"

#include "dialogs/Unit1b.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "filesystems/OpenVolume.h"
#include "output/SaveFolder.h"
#include "scan/RecoveryRun.h"
#include "scan/RunMap.h"
#include "shell/platform/NativePath.h"
#include "shell/platform/ShellLaunch.h"
#ifndef _WIN32
#include "shell/platform/Udisks.h"
#endif

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryFile>

#include <optional>

namespace vellimar {

namespace {

const QColor kCloseGrey(128, 128, 128);
const QColor kCloseBlack(0, 0, 0);

void SetLabelColour(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QString Joined(const QString& first, const QString& second)
{
    return first + QLatin1Char('\r') + second;
}

} // namespace

void TForm1a::ShowInfo(const QString& text)
{
    if (!form3a_)
        return;
    form3a_->InfoLabel->setText(text);
    form3a_->exec();
}

bool TForm1a::AskYes(const QString& text)
{
    if (!form3b_)
        return false;
    form3b_->InfoLabel->setText(text);
    form3b_->exec();
    return form3b_->Answer == 1;
}

bool TForm1a::Cancelling() const
{
    return cursor().shape() == Qt::WaitCursor;
}

void TForm1a::SetBusyCursor(bool busy)
{
    if (busy) {
        setCursor(Qt::WaitCursor);
        // The controls have cursors of their own; the override shows the wait everywhere.
        if (!overrideCursor_) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            overrideCursor_ = true;
        }
    } else {
        unsetCursor();
        if (overrideCursor_) {
            QApplication::restoreOverrideCursor();
            overrideCursor_ = false;
        }
    }
}

void TForm1a::ClearThumbnails()
{
    const QPixmap placeholder = PlaceholderPicture();
    for (ThumbnailLabel* image : Images)
        image->SetPicture(placeholder, true);
}

void TForm1a::EmptyThumbnails()
{
    for (ThumbnailLabel* image : Images)
        image->SetPicture(QPixmap());
}

void TForm1a::DropPlaceholders()
{
    for (ThumbnailLabel* image : Images) {
        if (image->HasPlaceholder())
            image->SetPicture(QPixmap());
    }
}

void TForm1a::RunningLook()
{
    DriveBox->setEnabled(false);
    BrowseEdit->setEnabled(false);
    Label1b->setText(QStringLiteral("0"));
    Label3b->setText(QStringLiteral("0"));
    ProgressBar->setValue(0);
    Button1->Label()->setText(Text("Buttons", "Stop"));
    SetLabelColour(Button2->Label(), kCloseGrey);
    // The last run's pictures and summary go; the placeholders come once the scan runs.
    EmptyThumbnails();
    HideSummary();
    // The drive list and the folder field are off during the run: the keys go to Stop.
    Button1->Focus()->setFocus();
}

void TForm1a::IdleLook()
{
    SetBusyCursor(false);
    DriveBox->setEnabled(true);
    BrowseEdit->setEnabled(true);
    ProgressBar->setValue(0);
    StopAnimation();
    Button1->Label()->setText(Text("Buttons", "Find"));
    SetLabelColour(Button2->Label(), kCloseBlack);
    State.ScanActive = false;
}

void TForm1a::Button1Click()
{
    // 1. Clicks while a cancel is carried out do nothing.
    if (Cancelling())
        return;
    // 2. A click during a run is the Stop button.
    if (State.ScanActive) {
        AskToStop();
        return;
    }

    // 3, 4. A drive listed, not holding the save folder, and readable.
    const std::optional<QString> drive = ChosenDrive();
    if (!drive)
        return;
    // Whatever the run opens of the drive is let go at its end, however it ends: a descriptor the
    // disk service handed out is held for this scan only.
    Vol.CloseDevice();
    struct CloseAtEnd {
        Volume& vol;
        ~CloseAtEnd() { vol.CloseDevice(); }
    } closeAtEnd{Vol};
    if (!OpenDrive(*drive))
        return;

    // 5. The save folder, made and written to before the mode is asked for.
    const QString folder = OutputFolder();
    if (!MakeSaveFolder(folder))
        return;

    // 6. Running look and a run reset, for the kinds chosen; 7 to 9. File system, geometry, FAT.
    RunningLook();
    RecoveryRun run(Vol, State, *this);
    run.Reset();
    // A search of this card into this folder goes on from where the last one ended (RunMap.h).
    if (const std::filesystem::path maps = MapsFolder(); !maps.empty())
        run.KeepMap(maps);
    devicesChangedInRun_ = false;
    State.Kinds = Kinds;
    if (!ReadFileSystem(*drive)) {
        IdleLook();
        return;
    }

    // 10, 11. Mode; from here on the run can be stopped. 12. Animation and placeholders.
    const int mode = rawScan_ ? 2 : AskMode();
    State.ScanActive = true;
    ClearThumbnails();
    StartAnimation();

    // 13 to 15. The scan.
    Scan(run, mode);

    // 16. End of the run and its summary; 17. report. A device change that took the drive away
    // ended the run as a card that stopped answering does.
    const bool cardGone = run.CardGone() || (devicesChangedInRun_ && DriveBox->findData(*drive) < 0);
    IdleLook();
    ShowRunSummary(run, folder);
    ReportTrouble(run, cardGone);
    ReportOutcome(run, folder);
}

void TForm1a::AskToStop()
{
    if (AskYes(Text("Drive", "Message3"))) {
        State.ScanActive = false;
        SetBusyCursor(true);
    }
}

std::optional<QString> TForm1a::ChosenDrive()
{
    if (DriveBox->count() == 0) {
        ShowInfo(Text("Drive", "Message1"));
        return std::nullopt;
    }
    const QString drive = DriveBox->currentData().toString();

    // Restored files written onto the card being searched would overwrite the photos still to be
    // found, so such a folder is refused before anything is read or created.
    // It takes no more than a look at the folder and the device node.
    if (SaveFolderIsOnDrive(FolderPath(OutputFolder()), DrivePathBytes(drive))) {
        ShowInfo(Texts.ReadString(QStringLiteral("Drive"), QStringLiteral("FolderOnDrive"),
                                  QString::fromUtf8(FolderOnDriveMessage)));
        return std::nullopt;
    }
    return drive;
}

bool TForm1a::OpenDrive(const QString& drive)
{
    switch (CheckDriveAccess(drive)) {
    case DriveAccess::Readable:
        return true;
    case DriveAccess::NotReady:
        ShowInfo(Text("Drive", "Message8"));
        return false;
    case DriveAccess::NoPermission: {
#ifdef _WIN32
        // Windows lets administrators alone read a volume, and the program asks to be started as
        // one; refused anyway, the user is told how to start it.
        ShowInfo(Joined(Text("Drive", "Message8"), Text("Drive", "NoAdministrator").arg(drive)));
        return false;
#else
        // The system's disk service opens it instead, after the administrator's password.
        Vol.DrivePath = DrivePathBytes(drive);
        SetBusyCursor(true);
        const bool opened = Vol.Device() != nullptr;
        SetBusyCursor(false);
        if (opened)
            return true;
        ShowInfo(Joined(Joined(Text("Drive", "Message8"), Text("Drive", "NoPermission").arg(drive)),
                        Text("Drive", "DiskService").arg(diskService_->Error())));
        return false;
#endif
    }
    }
    return true;
}

bool TForm1a::MakeSaveFolder(const QString& folder)
{
    // Made when missing; its parent must exist.
    if (!QFileInfo(folder).isDir()) {
        QDir().mkdir(folder);
        if (!QFileInfo(folder).isDir()) {
            ShowInfo(Text("Drive", "Message2"));
            return false;
        }
    }
    // A file is made there and removed again: a folder that is read-only (its rights, a read-only
    // file system, a full one) is refused now, not after the scan has begun.
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".vellimar-XXXXXX")));
    if (!probe.open()) {
        ShowInfo(Joined(Text("Drive", "FolderNotWritable"), probe.errorString()));
        return false;
    }
    return true;
}

bool TForm1a::ReadFileSystem(const QString& drive)
{
    State.DrivePath = DrivePathBytes(drive);
    rawScan_ = false;
    OpenResult opened = OpenVolume(Vol, State.DrivePath, DriveBox->currentData(PartitionRole).toInt());
    // What the user is told when the card cannot be scanned: not FAT, or it cannot be read. A card
    // with no readable file system at all can still be searched sector by sector.
    switch (opened.Status) {
    case OpenStatus::Opened:
        ReportOpen(opened);
        return true;
    case OpenStatus::NotFat:
        ShowInfo(Text("Drive", "Message7"));
        return false;
    case OpenStatus::NoFileSystem:
    case OpenStatus::BadBootSector:
        if (!AskYes(Text("Drive", "NoFileSystem")))
            return false;
        if (!OpenRawMedium(Vol, opened))
            break;
        rawScan_ = true;
        ReportOpen(opened);
        return true;
    case OpenStatus::Unreadable:
    case OpenStatus::NoSuchPartition:
    case OpenStatus::TableUnreadable:
        break;
    }
    ShowInfo(Text("Drive", "Message8"));
    return false;
}

void TForm1a::ReportOpen(const OpenResult& opened)
{
    QStringList notes;
    switch (opened.BootSector) {
    case BootSectorFound::SectorZero:
    case BootSectorFound::None:
        break;
    case BootSectorFound::Fat32Backup:
    case BootSectorFound::ExFatBackup:
        notes << Text("Drive", "BackupBoot");
        break;
    case BootSectorFound::Searched:
        notes << Text("Drive", "FoundAt").arg(static_cast<double>(opened.VolumeOffset) / (1 << 20), 0, 'f', 1);
        break;
    case BootSectorFound::Rebuilt:
        notes << Text("Drive", opened.TableLost ? "RebuiltNoTable" : "Rebuilt");
        break;
    }
    if (opened.Truncated())
        notes << Text("Drive", "Truncated")
                     .arg(static_cast<double>(opened.BytesOnMedium) / (1 << 20), 0, 'f', 1)
                     .arg(static_cast<double>(opened.VolumeBytes) / (1 << 20), 0, 'f', 1)
                     .arg(opened.BytesOnMedium * 100 / opened.VolumeBytes);
    if (!notes.isEmpty())
        ShowInfo(notes.join(QLatin1Char('\r')));
}

int TForm1a::AskMode()
{
    if (!form1b_)
        return 1;
    form1b_->exec();
    return form1b_->Mode;
}

void TForm1a::Scan(RecoveryRun& run, int mode)
{
    // 15. The quick scan (mode 1) offers the deep scan when it found nothing and was not stopped.
    // On a card formatted again the question says why the deep scan may find what the quick scan
    // did not.
    run.GoOnWithDeepScan = [this] {
        const QString nothing = Text("Drive", "Message4");
        return AskYes(Joined(State.FormattedCard ? Joined(nothing, Text("Drive", "FormattedOffer")) : nothing,
                             Text("Drive", "Message5")));
    };
    const ScanResult result = run.Run(mode == 1 ? ScanMode::QuickThenDeep : ScanMode::Deep);
    // A deep scan that went through the card ends on its last cluster, where the engine's last
    // position may lie short of it (the medium ends earlier, or the last window started before it).
    if (result == ScanResult::Completed && caption_ == PositionCaption::Cluster)
        Label1b->setText(QString::number(total_));
}

void TForm1a::ShowRunSummary(const RecoveryRun& run, const QString& folder)
{
    // The placeholders stay only beside the photos of a run that found some and ended well.
    const ScanResult result = run.Result();
    const bool troubled = result == ScanResult::WriteFailed || result == ScanResult::OutOfMemory || run.FailedReads() > 0;
    if (State.FoundCount == 0 || troubled)
        DropPlaceholders();
    RunCounts counts;
    counts.Found = State.FoundCount;
    counts.Restored = State.RestoredCount;
    counts.Partial = State.PartialCount;
    counts.Skipped = static_cast<std::int64_t>(State.SkippedFiles.size());
    counts.BadSectors = static_cast<std::int64_t>(Vol.Faults().BadCount());
    counts.FromOldFolders = State.FromOldFolders;
    ShowSummary(counts, State.WrittenFiles.empty() ? QString() : folder);
}

// What ended or marred the run: a file that could not be written, memory, reads of the drive that
// failed, and the renames.
void TForm1a::ReportTrouble(const RecoveryRun& run, bool cardGone)
{
    const ScanResult result = run.Result();
    // A file that could not be written ended the scan; the user learns why.
    if (result == ScanResult::WriteFailed) {
        ShowInfo(Joined(Texts.ReadString(QStringLiteral("Drive"), QStringLiteral("WriteError"),
                                         QStringLiteral("Restored files could not be written:")),
                        QString::fromStdString(run.WriteError())));
    }
    // Memory for the scan ran out: the scan ended there, and the user learns why.
    if (result == ScanResult::OutOfMemory) {
        ShowInfo(Texts.ReadString(QStringLiteral("Drive"), QStringLiteral("OutOfMemory"),
                                  QStringLiteral("Not enough memory to go on with the scan.")));
    }
    // A card pulled out or failing: what could be read was restored, and the user is told the rest
    // may be missing rather than shown a plain success.
    if (run.FailedReads() > 0) {
        ShowInfo(Joined(Text("Drive", "Message8"),
                        CountedText("Drive", OnlyPhotos() ? "ReadFailures" : "ReadFailuresFiles", run.FailedReads())));
    }
    // The card went away: the next Find on it goes on from the map this run left.
    if (cardGone)
        ShowInfo(Text("Drive", "CardGone"));
    const RecoveryRun::MapOutcome& map = run.Map();
    if (map.WentOn && map.FilesBefore > 0)
        ShowInfo(CountedText("Drive", "Resumed", map.FilesBefore));
    else if (map.Read == MapRead::Broken || map.Read == MapRead::Foreign)
        ShowInfo(Text("Drive", "MapIgnored"));
    ReportRenamedFiles();
}

void TForm1a::ReportOutcome(const RecoveryRun& run, const QString& folder)
{
    // A file that could not be written ended the run: its report and the summary say it all.
    const bool writeFailed = run.Result() == ScanResult::WriteFailed || run.Result() == ScanResult::OutOfMemory;
    if (State.FoundCount == 0) {
        if (!writeFailed)
            ShowInfo(Text("Drive", "Message4"));
        return;
    }
    // A card formatted again: the user learns how many photos its old folders named.
    if (State.FormattedSearched)
        ShowInfo(State.FromOldFolders > 0 ? CountedText("Drive", "OldFolders", State.FromOldFolders)
                                          : Text("Drive", "Formatted"));
    // Photos the deep scan could not decode cleanly to their end were saved re-encoded from what
    // decoded: the user learns they are partial, not restored.
    // Files of other kinds are saved as they were read.
    const std::int64_t reencoded = State.PartialCount - State.PartialKeptCount;
    if (reencoded > 0)
        ShowInfo(CountedText("Drive", State.PartialOtherCount == 0 ? "Partial" : "PartialFiles", reencoded));
    // Every partial file is in the folder, damaged: the user learns which, by name, and where the
    // card could not be read, which bytes of it were left empty; a photo skipped because its first
    // cluster could not be read is named with that reason.
    auto withReasons = [this](const std::vector<std::string>& names, bool saved) {
        std::vector<std::string> lines;
        for (const std::string& name : names) {
            const UnreadFile* unread = State.UnreadReason(name, saved);
            if (!unread)
                lines.push_back(name);
            else if (saved)
                lines.push_back(Text("Drive", "UnreadBytes")
                                    .arg(QString::fromStdString(name), QString::fromStdString(ByteRangesText(unread->Unread)))
                                    .toStdString());
            else
                lines.push_back(Text("Drive", unread->TableUnread ? "TableUnread" : "FirstClusterUnread")
                                    .arg(QString::fromStdString(name))
                                    .toStdString());
        }
        return lines;
    };
    if (!State.PartialFiles.empty())
        ShowNames(withReasons(State.PartialFiles, true), Text("Drive", "PartialNames"));
    if (!State.SkippedFiles.empty())
        ShowNames(withReasons(State.SkippedFiles, false));
    // Entries that named the clusters of a file restored before: the bytes are in the folder once,
    // under the first file's name.
    if (!State.SameDataFiles.empty()) {
        std::vector<std::string> same;
        for (const ScanState::SameData& s : State.SameDataFiles)
            same.push_back(s.Name + " = " + s.SameAs);
        ShowNames(same, Text("Drive", "SameDataNames"));
    }
    if (static_cast<std::int64_t>(State.SkippedFiles.size()) < State.FoundCount)
        ShowFolder(folder);
}

void TForm1a::ShowNames(const std::vector<std::string>& names, const QString& heading)
{
    QStringList lines;
    for (const std::string& name : names)
        lines << QString::fromStdString(name);
    auto* dialog = new TForm3c(Texts, LanguageIndex, ProgramFolder, this);
    if (!heading.isEmpty())
        dialog->SetHeading(heading);
    dialog->AddNames(lines);
    dialog->exec();
    dialog->deleteLater();
}

// The renames the engine made and recorded: a photo whose name was already taken in the save
// folder is saved as "name (2).jpg" and so on, so that nothing there is ever replaced, and a name
// the folder's file system refuses is saved under a safe replacement. The user is told how many.
void TForm1a::ReportRenamedFiles()
{
    int taken = 0;
    int refused = 0;
    for (const RenamedFile& renamed : State.RenamedFiles)
        ++(renamed.Reason == RenameReason::NameTaken ? taken : refused);
    if (taken > 0)
        ShowInfo(CountedText("Drive", "Renamed", taken));
    if (refused > 0)
        ShowInfo(CountedText("Drive", "RenamedRefused", refused));
}

} // namespace vellimar
