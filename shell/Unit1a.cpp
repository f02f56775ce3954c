#include "shell/Unit1a.h"

#include "chrome/LanguageLayoutApply.h"
#include "chrome/SkinFonts.h"
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit4.h"
#include "shell/platform/DeviceMonitor.h"
#include "shell/platform/NativePath.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/ShellLaunch.h"
#ifndef _WIN32
#include "shell/platform/Udisks.h"
#endif
#include "texts/LanguageChoice.h"
#include "texts/Settings.h"
#include "texts/TextKeys.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

namespace vellimar {

namespace {

const QColor kLabelGrey(102, 102, 102);
const QColor kBlue(0x00, 0x00, 0xFF);
const QColor kAnimationColour(189, 222, 143);
constexpr int kAnimationLoopPosition = 70;

// A field whose background is the window's own colour.
void SetFieldLook(QWidget* widget, const QColor& text)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, SkinnedWindow::kWindowColour);
    palette.setColor(QPalette::Button, SkinnedWindow::kWindowColour);
    palette.setColor(QPalette::Window, SkinnedWindow::kWindowColour);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::WindowText, text);
    widget->setPalette(palette);
}

} // namespace

void ThumbnailLabel::SetPicture(const QPixmap& picture, bool placeholder)
{
    hasPicture_ = !picture.isNull();
    hasPlaceholder_ = placeholder && hasPicture_;
    setPixmap(picture);
}

void ThumbnailLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QLabel::mouseReleaseEvent(event);
}

QPixmap PlaceholderPicture()
{
    QImage picture(kThumbnailSize, kThumbnailSize, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(0, 0, kThumbnailSize - 1, kThumbnailSize - 1);
    QFont font = SkinFont(11);
    painter.setFont(font);
    // The text's top-left corner at (24, 28).
    painter.drawText(QPoint(24, 28 + QFontMetrics(font).ascent()), QStringLiteral("???"));
    painter.end();
    return QPixmap::fromImage(picture);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

TForm1a::TForm1a(Options options)
    : SkinnedWindow(options.ProgramFolder, QStringLiteral("main.png"), {603, 430}, nullptr, Kind::Main),
      ProgramFolder(WithTrailingSlash(options.ProgramFolder)), drives_(std::move(options.Drives)),
      diskService_(std::move(options.DiskService))
{
    setObjectName(QStringLiteral("TForm1a"));
    setWindowTitle(QStringLiteral("Vellimar"));
#ifdef _WIN32
    // Windows reads a drive through its volume handle; there is no disk service to ask.
    if (!drives_)
        drives_ = std::make_unique<LetterDriveSource>();
#else
    if (!diskService_)
        diskService_ = std::make_shared<UdisksService>();
    if (!drives_)
        drives_ = std::make_unique<UdisksDriveSource>(diskService_, std::make_unique<SysfsDriveSource>());
    // A card the user may not read is opened through the disk service, once per scan.
    Vol.SetOpener(OpenerWithDiskService(diskService_));
#endif

    // Settings, then the language they choose.
    LanguageIndex = options.Language ? *options.Language : StartLanguageIndex();
    ShowScribbetNotice = RegReadBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("ScribbetWindow"));
    ShowGrenfoldNotice = RegReadBool(RegRoot::CurrentUser, ProductKey, QStringLiteral("GrenfoldWindow"));
    // The kinds of file to bring back, a list such as "jpeg,raw"; missing or unreadable: all.
    {
        std::string problem;
        const QString kinds = RegReadString(RegRoot::CurrentUser, ProductKey, QStringLiteral("Kinds"));
        if (kinds.isEmpty() || !ParseKinds(kinds.toStdString(), Kinds, problem))
            Kinds = KindSet::All();
    }
    LanguageFileName = vellimar::LanguageFileName(LanguageIndex);
    Texts = LanguageTexts::Load(ProgramFolder, LanguageIndex);

    setFont(SkinFont(11));
    CreateControls();
    ApplyLanguageLayout(this, QStringLiteral("TForm1a"), LanguageIndex);

    // Texts of the title buttons' hints and of the labels.
    for (QLabel* picture : {TopButton1->A(), TopButton1->B()})
        picture->setToolTip(Text("About", "About"));
    for (QLabel* picture : {TopButton2->A(), TopButton2->B()})
        picture->setToolTip(Text("Help", "Help"));
    for (QLabel* picture : {TopButton3->A(), TopButton3->B()})
        picture->setToolTip(Text("Buttons", "Minimize"));
    for (QLabel* picture : {TopButton4->A(), TopButton4->B()})
        picture->setToolTip(Text("Buttons", "Close"));
    SetAutoSizedText(DriveLabel, Text("Drive", "Select"), true);
    SetAutoSizedText(Label1a, Text("Drive", "Sector"));
    SetAutoSizedText(Label2a, Text("Drive", "of"));
    SetAutoSizedText(Label3a, Text("Drive", "Found"), true);
    SetAutoSizedText(BrowseLabel, Text("Drive", "SelectFolder"));
    Button1->Label()->setText(Text("Buttons", "Find"));
    Button2->Label()->setText(Text("Buttons", "Close"));

    // The position row is laid out once, with room for the longest of the captions a run shows.
    int captionWidth = Label1a->width();
    for (const char* caption : {"Folder", "Cluster"})
        captionWidth = std::max(captionWidth, QFontMetrics(Label1a->font()).horizontalAdvance(Text("Drive", caption)));
    Label1b->move(Label1a->x() + captionWidth + 8, Label1b->y());
    Label2a->move(Label1b->x() + Label1b->width() + 8, Label2a->y());
    Label2b->move(Label2a->x() + Label2a->width() + 8, Label2b->y());

    // The scan objects (State) live from here to the window's end; a run only resets them.
    State.JpegCodec.Quality = 100;

    // The default save folder: "Restored Files" on the desktop. Where the desktop is unknown it is
    // made in the home folder, never at the root of the file system.
    QString desktop = RegReadString(RegRoot::CurrentUser, ShellFoldersKey, QStringLiteral("Desktop"));
    if (desktop.isEmpty())
        desktop = QDir::homePath();
    SetOutputFolder(WithTrailingSlash(desktop) + QStringLiteral("Restored Files/"));

    if (options.WatchDevices) {
        deviceMonitor_ = new DeviceMonitor(this);
#ifdef _WIN32
        connect(deviceMonitor_, &DeviceMonitor::DeviceChanged, this, &TForm1a::DeviceChange);
#else
        // One refresh for each change: the disk service reports the changes of the drives it
        // lists; udev is followed only while the service is not there.
        diskService_->Watch();
        connect(diskService_.get(), &UdisksService::DevicesChanged, this, &TForm1a::DeviceChange);
        connect(deviceMonitor_, &DeviceMonitor::DeviceChanged, this, [this] {
            if (!diskService_->Running())
                DeviceChange();
        });
#endif
    }
}

TForm1a::~TForm1a()
{
    // DestroyForm: the scan objects in their order, then the texts (the codec goes with State).
    State.ClusterChain.clear();
    State.ClusterChain.shrink_to_fit();
    State.DirectoryList.clear();
    State.DirectoryList.shrink_to_fit();
    State.WorkBitmap.Clear();
    Texts = LanguageTexts();
    State.SkippedFiles.clear();
    State.SkippedFiles.shrink_to_fit();
    if (overrideCursor_)
        QApplication::restoreOverrideCursor();
}

void TForm1a::CreateControls()
{
    CreateButtons();
    CreateScanControls();
    CreateAnimation();
    CreateRunLabels();
    SetDragStrip(80, TopButton1->A(), 10);

    // Tab walks the window as it is read: the drive, the save folder, Find and Close, then the
    // title buttons; Enter anywhere but on another button is Find (or Stop).
    QWidget* const chain[] = {DriveBox, BrowseEdit, BrowseButton->Focus(), Button1->Focus(), Button2->Focus(),
                              TopButton1->Focus(), TopButton2->Focus(), TopButton3->Focus(), TopButton4->Focus()};
    for (std::size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);
    SetDefaultButton(Button1);
    DriveBox->setFocus();
}

// The skin buttons: the top row, Browse, Find and Close.
void TForm1a::CreateButtons()
{
    TopButton1 = AddButton(QStringLiteral("TopButton1"), {452, 8, 33, 24}, QStringLiteral("top_about_a.png"),
                           QStringLiteral("top_about_b.png"));
    TopButton2 = AddButton(QStringLiteral("TopButton2"), {486, 8, 33, 24}, QStringLiteral("top_help_a.png"),
                           QStringLiteral("top_help_b.png"));
    TopButton3 = AddButton(QStringLiteral("TopButton3"), {522, 8, 33, 24},
                           QStringLiteral("top_minimize_a.png"), QStringLiteral("top_minimize_b.png"));
    TopButton4 = AddButton(QStringLiteral("TopButton4"), {558, 8, 33, 24}, QStringLiteral("top_close_a.png"),
                           QStringLiteral("top_close_b.png"));
    BrowseButton = AddButton(QStringLiteral("BrowseButton"), {542, 320, 28, 20}, QStringLiteral("browse_a.png"),
                             QStringLiteral("browse_b.png"));
    for (QLabel* picture : {BrowseButton->A(), BrowseButton->B()})
        picture->setToolTip(QStringLiteral("Browse"));
    Button1 = AddButton(QStringLiteral("Button1"), {312, 364, 110, 35}, QStringLiteral("main_button_a.png"),
                        QStringLiteral("main_button_b.png"), {324, 370, 85, 21}, SkinFont(15));
    Button2 = AddButton(QStringLiteral("Button2"), {432, 364, 110, 35}, QStringLiteral("main_button_a.png"),
                        QStringLiteral("main_button_b.png"), {446, 370, 85, 21}, SkinFont(15));
    Button1->Label()->setText(QStringLiteral("Find"));
    Button2->Label()->setText(QStringLiteral("Close"));
    ConnectButtons();
}

void TForm1a::ConnectButtons()
{
    // While a scan runs the Close and Browse buttons keep their look and do nothing.
    const auto scanning = [this] { return State.ScanActive; };
    TopButton4->SetFrozen(scanning);
    BrowseButton->SetFrozen(scanning);
    Button2->SetFrozen(scanning);

    connect(TopButton1, &SkinButton::clicked, this, &TForm1a::TopButton1Click);
    connect(TopButton2, &SkinButton::clicked, this, &TForm1a::TopButton2Click);
    connect(TopButton3, &SkinButton::clicked, this, &TForm1a::TopButton3Click);
    connect(TopButton4, &SkinButton::clicked, this, &TForm1a::Button2Click);
    connect(BrowseButton, &SkinButton::clicked, this, &TForm1a::BrowseButtonClick);
    connect(Button1, &SkinButton::clicked, this, &TForm1a::Button1Click);
    connect(Button2, &SkinButton::clicked, this, &TForm1a::Button2Click);
}

void TForm1a::CreateScanControls()
{
    // Right-aligned labels keep the right edge that their design text gives them.
    const QFont labelFont = SkinFont(13);
    DriveLabel = AddLabel(QStringLiteral("DriveLabel"), {267, 140, 78, 17}, labelFont, kLabelGrey,
                          Qt::AlignRight | Qt::AlignVCenter);
    DriveLabel->setText(QStringLiteral("Select a drive"));

    DriveBox = new QComboBox(this);
    DriveBox->setObjectName(QStringLiteral("DriveBox"));
    DriveBox->setEditable(false);
    // Wider than the design's 57 pixels: a drive here is named "sdb1 (CANON_DC)", not "E:".
    DriveBox->setGeometry(352, 136, 170, 22);
    DriveBox->setFont(labelFont);
    SetFieldLook(DriveBox, kLabelGrey);
    DriveBox->view()->setMinimumWidth(170);
    connect(DriveBox, qOverload<int>(&QComboBox::activated), this, [this](int) { DriveBoxChange(); });

    const int thumbnailTops[] = {131, 203, 275, 347};
    for (int i = 0; i < 4; ++i) {
        auto* image = new ThumbnailLabel(this);
        image->setObjectName(QStringLiteral("Image%1").arg(i + 1));
        image->setGeometry(59, thumbnailTops[i], kThumbnailSize, kThumbnailSize);
        image->setAlignment(Qt::AlignCenter);
        connect(image, &ThumbnailLabel::clicked, this, &TForm1a::ImageClick);
        Images[static_cast<std::size_t>(i)] = image;
    }

    Label1a = AddLabel(QStringLiteral("Label1a"), {178, 256, 40, 20}, labelFont, kLabelGrey);
    SetAutoSizedText(Label1a, QStringLiteral("Cluster"));
    Label1b = AddLabel(QStringLiteral("Label1b"), {216, 256, 65, 20}, labelFont, kLabelGrey, Qt::AlignCenter);
    Label1b->setText(QStringLiteral("0"));
    Label2a = AddLabel(QStringLiteral("Label2a"), {288, 256, 12, 20}, labelFont, kLabelGrey);
    SetAutoSizedText(Label2a, QStringLiteral("of"));
    Label2b = AddLabel(QStringLiteral("Label2b"), {304, 256, 65, 20}, labelFont, kLabelGrey, Qt::AlignCenter);
    Label2b->setText(QStringLiteral("0"));
    // The count has room for six digits, its right edge at the bar's; "Found" ends 8 pixels left of it.
    Label3a = AddLabel(QStringLiteral("Label3a"), {436, 256, 36, 20}, labelFont, kBlue,
                       Qt::AlignRight | Qt::AlignVCenter);
    SetAutoSizedText(Label3a, QStringLiteral("Found"));
    Label3b = AddLabel(QStringLiteral("Label3b"), {480, 256, 56, 20}, SkinFont(13, true), kBlue,
                       Qt::AlignLeft | Qt::AlignVCenter);
    Label3b->setText(QStringLiteral("0"));

    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(176, 276, 360, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    BrowseLabel = AddLabel(QStringLiteral("BrowseLabel"), {178, 300, 200, 17}, labelFont, kLabelGrey);
    SetAutoSizedText(BrowseLabel, QStringLiteral("Folder to save restored files"));
    BrowseEdit = new QLineEdit(this);
    BrowseEdit->setObjectName(QStringLiteral("BrowseEdit"));
    BrowseEdit->setGeometry(176, 320, 360, 25);
    BrowseEdit->setReadOnly(true);
    BrowseEdit->setFont(labelFont);
    SetFieldLook(BrowseEdit, kLabelGrey);
}

void TForm1a::CreateAnimation()
{
    AviPanel = new QFrame(this);
    AviPanel->setObjectName(QStringLiteral("AviPanel"));
    AviPanel->setGeometry(192, 168, 330, 80);
    AviPanel->setFrameShape(QFrame::NoFrame);
    AviPanel->setAutoFillBackground(true);
    QPalette panelPalette = AviPanel->palette();
    panelPalette.setColor(QPalette::Window, kAnimationColour);
    AviPanel->setPalette(panelPalette);
    AviPanel->hide();
    AviPlayer = new QLabel(AviPanel);
    AviPlayer->setObjectName(QStringLiteral("AviPlayer"));
    AviPlayer->setGeometry(0, 0, 330, 80);
    AviPlayer->setAlignment(Qt::AlignCenter);
    AviMovie = new QMovie(this);
    AviMovie->setCacheMode(QMovie::CacheAll);
    AviPlayer->setMovie(AviMovie);
    AviTimer = new QTimer(this);
    AviTimer->setObjectName(QStringLiteral("AviTimer"));
    AviTimer->setInterval(200);
    connect(AviTimer, &QTimer::timeout, this, &TForm1a::AviTimerEvent);
}

void TForm1a::SetDialogs(TForm1b* form1b, TForm2a* form2a, TForm3a* form3a, TForm3b* form3b)
{
    form1b_ = form1b;
    form2a_ = form2a;
    form3a_ = form3a;
    form3b_ = form3b;
}

QString TForm1a::Text(const char* section, const char* key) const
{
    return TextFor(Texts, section, key);
}

QString TForm1a::CountedText(const char* section, const char* key, std::int64_t count) const
{
    return CountedTextFor(Texts, LanguageIndex, section, key, count);
}

QString TForm1a::OutputFolder() const
{
    return FolderText(State.OutputFolder);
}

void TForm1a::SetOutputFolder(const QString& folder)
{
    // Shown and kept with the system's separators (on Windows "C:\...\Restored Files\").
    State.OutputFolder = FolderPath(QDir::toNativeSeparators(WithTrailingSlash(folder)));
}

// ---------------------------------------------------------------------------------------------
// Drive list and device changes

void TForm1a::showEvent(QShowEvent* event)
{
    SkinnedWindow::showEvent(event);
    // A window coming back from the task bar is shown again by the system; that is no new showing.
    if (!event->spontaneous())
        ShowForm();
}

void TForm1a::ShowForm()
{
    DriveBox->clear();
    for (const DriveEntry& drive : addedDrives_)
        for (const DriveEntry& entry : PartitionEntries(drive))
            AddDriveItem(entry);
    for (const DriveEntry& drive : drives_->RemovableDrives()) {
        if (DriveBox->findData(drive.Path) < 0)
            for (const DriveEntry& entry : PartitionEntries(drive))
                AddDriveItem(entry);
    }
    if (DriveBox->count() > 0) {
        DriveBox->setCurrentIndex(0);
        DriveBoxChange();
    }
    BrowseEdit->setText(OutputFolder());
    AnimationAvailable = QFileInfo::exists(ProgramFolder + QStringLiteral("Find.gif"));
    State.ScanActive = false;
}

void TForm1a::DeviceChange()
{
    if (State.ScanActive)
        devicesChangedInRun_ = true;
    ShowForm();
}

void TForm1a::AddImageDrive(const DriveEntry& drive)
{
    if (std::none_of(addedDrives_.cbegin(), addedDrives_.cend(),
                     [&drive](const DriveEntry& added) { return added.Path == drive.Path; }))
        addedDrives_.insert(addedDrives_.begin(), drive);
    // A running scan keeps its drive; the image waits at the top of the list.
    for (int shown = DriveBox->findData(drive.Path); shown >= 0; shown = DriveBox->findData(drive.Path))
        DriveBox->removeItem(shown);
    int at = 0;
    for (const DriveEntry& entry : PartitionEntries(drive))
        AddDriveItem(entry, at++);
    if (!State.ScanActive) {
        DriveBox->setCurrentIndex(0);
        DriveBoxChange();
    }
}

void TForm1a::AddDriveItem(const DriveEntry& drive, int at)
{
    if (at < 0)
        at = DriveBox->count();
    DriveBox->insertItem(at, drive.Name, drive.Path);
    DriveBox->setItemData(at, drive.Partition, PartitionRole);
}

std::vector<DriveEntry> TForm1a::PartitionEntries(const DriveEntry& image)
{
    // Devices are listed by the system with their partitions; an image file is read for its table.
    if (image.Partition != 0 || !QFileInfo(image.Path).isFile())
        return {image};
    Volume probe;
    const std::vector<CardPartition> partitions = CardPartitions(probe, DrivePathBytes(image.Path));
    if (partitions.size() < 2)
        return {image};
    std::vector<DriveEntry> entries;
    for (const CardPartition& p : partitions)
        entries.push_back({Text("Drive", "Partition").arg(image.Name).arg(p.Number), image.Path, p.Number});
    return entries;
}

void TForm1a::DriveBoxChange()
{
    HideSummary(); // it tells of the drive searched last
    Label1b->setText(QStringLiteral("0"));
    Label2b->setText(QStringLiteral("0"));
    Label3b->setText(QStringLiteral("0"));
    ProgressBar->setValue(0);
    if (DriveBox->count() > 0)
        State.DrivePath = DrivePathBytes(DriveBox->currentData().toString());
}

// ---------------------------------------------------------------------------------------------
// Animation

void TForm1a::StartAnimation()
{
    if (!AnimationAvailable)
        return;
    repaint();
    AviPanel->show();
    AviMovie->stop();
    AviMovie->setFileName(ProgramFolder + QStringLiteral("Find.gif"));
    AviMovie->jumpToFrame(0);
    AviMovie->start();
    AviTimer->start();
}

void TForm1a::StopAnimation()
{
    if (!AnimationAvailable)
        return;
    AviTimer->stop();
    AviMovie->stop();
    AviPanel->hide();
}

void TForm1a::AviTimerEvent()
{
    if (!AnimationAvailable)
        return;
    QCoreApplication::processEvents();
    // The clip plays once and stands on its last frame; from there it starts again.
    if (AviMovie->currentFrameNumber() == kAnimationLoopPosition) {
        AviMovie->stop();
        AviMovie->jumpToFrame(0);
        AviMovie->start();
    }
}

// ---------------------------------------------------------------------------------------------
// Title buttons, folder, thumbnails, wake-up

void TForm1a::TopButton1Click()
{
    if (form2a_)
        form2a_->exec();
}

void TForm1a::TopButton2Click()
{
    const QString help = ProgramFolder + QStringLiteral("Vellimar.html");
    if (QFileInfo::exists(help)) {
        OpenDocument(help);
        return;
    }
    ShowInfo(Text("Help", "HelpNotFound"));
}

void TForm1a::TopButton3Click()
{
    showMinimized();
}

bool TForm1a::FormKeyDown(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1) {
        TopButton2Click();
        return true;
    }
    // Alt+F is Find (or Stop), in every language.
    if (event->key() == Qt::Key_F && (event->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
        if (!event->isAutoRepeat())
            emit Button1->clicked();
        return true;
    }
    return SkinnedWindow::FormKeyDown(event);
}

QString TForm1a::BrowseForFolder(const QString& title, const QString& initialFolder)
{
    QString chosen;
    if (folderPicker_) {
        chosen = folderPicker_(QApplication::activeWindow(), title, initialFolder);
    } else {
        // A folder that does not exist yet (the default one before the first scan) opens the
        // dialog in the nearest folder above it that does, not in the current directory.
        QString start = initialFolder;
        while (!start.isEmpty() && !QFileInfo(start).isDir()) {
            const QString parent = QFileInfo(QDir::cleanPath(start)).path();
            start = parent == QDir::cleanPath(start) ? QString() : parent;
        }
        if (start.isEmpty())
            start = QDir::homePath();
        chosen = QFileDialog::getExistingDirectory(QApplication::activeWindow(), title, start,
                                                   QFileDialog::ShowDirsOnly);
    }
    return chosen.isEmpty() ? initialFolder : chosen;
}

void TForm1a::BrowseButtonClick()
{
    if (State.ScanActive)
        return;
    QString folder = QDir::toNativeSeparators(BrowseForFolder(BrowseLabel->text(), BrowseEdit->text()));
    // The field shows a chosen folder without its trailing separator (the root keeps its own).
    if (folder.size() > 1 && folder.endsWith(QDir::separator()) && !QDir(folder).isRoot() &&
        folder != BrowseEdit->text())
        folder.chop(1);
    BrowseEdit->setText(folder);
    SetOutputFolder(folder);
}

void TForm1a::ImageClick()
{
    if (State.ScanActive)
        return;
    for (ThumbnailLabel* image : Images) {
        if (image->HasPicture()) {
            ShowFolder(OutputFolder());
            return;
        }
    }
}

void TForm1a::EventMessage()
{
    // Closing, hidden behind its notice: the window stays hidden, the notice comes to the front.
    if (closing_) {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
            modal->raise();
            modal->activateWindow();
        }
        return;
    }
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    // A dialog open over the window stays in front of it.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
}

// ---------------------------------------------------------------------------------------------
// Closing

void TForm1a::Button2Click()
{
    if (State.ScanActive)
        return;
    close();
}

void TForm1a::closeEvent(QCloseEvent* event)
{
    if (State.ScanActive) {
        event->ignore();
        return;
    }
    closing_ = true;
    if (ShowScribbetNotice || ShowGrenfoldNotice) {
        hide();
        // At most one notice per close, the first one taking precedence. The notice has no owner:
        // the main window is already hidden.
        std::unique_ptr<TNotice> notice;
        if (ShowScribbetNotice)
            notice = std::make_unique<TForm4a>(Texts, LanguageIndex, ProgramFolder);
        else
            notice = std::make_unique<TForm4b>(Texts, LanguageIndex, ProgramFolder);
        notice->exec();
    }
    event->accept();
    emit FormClosed();
}

// ---------------------------------------------------------------------------------------------

Forms CreateForms(TForm1a::Options options)
{
    Forms forms;
    forms.Form1a = std::make_unique<TForm1a>(std::move(options));
    TForm1a* main = forms.Form1a.get();
    forms.Form1b = new TForm1b(main->Texts, main->LanguageIndex, main->ProgramFolder, main);
    forms.Form2a = new TForm2a(main->Texts, main->LanguageIndex, main->ProgramFolder, main);
    forms.Form3a = new TForm3a(main->Texts, main->LanguageIndex, main->ProgramFolder, main);
    forms.Form3b = new TForm3b(main->Texts, main->LanguageIndex, main->ProgramFolder, main);
    main->SetDialogs(forms.Form1b, forms.Form2a, forms.Form3a, forms.Form3b);
    return forms;
}

} // namespace vellimar
