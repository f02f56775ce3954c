// What the main window shows of a run: the engine's reports through ScanHost, the time left of a
// deep scan and the summary at the run's end in the place of the search animation.
#include "shell/RunProgress.h"

#include "chrome/SkinFonts.h"
#include "shell/Unit1a.h"
#include "shell/platform/ShellLaunch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QProgressBar>

#include <algorithm>

namespace vellimar {

void TimeLeftEstimate::Start(Clock::time_point now, std::int64_t position)
{
    start_ = now;
    startPosition_ = position;
    started_ = true;
}

std::optional<std::int64_t> TimeLeftEstimate::SecondsLeft(std::int64_t position, std::int64_t total,
                                                          Clock::time_point now) const
{
    if (!started_ || now - start_ < kSettle)
        return std::nullopt;
    const std::int64_t done = position - startPosition_;
    if (done <= 0 || total <= 0)
        return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double left = static_cast<double>(std::max<std::int64_t>(0, total - position)) * elapsed /
                        static_cast<double>(done);
    return static_cast<std::int64_t>(left + 0.5);
}

QString DurationText(std::int64_t seconds)
{
    const std::int64_t s = std::max<std::int64_t>(0, seconds);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

namespace {
const QColor kRunText(102, 102, 102);
// The animation's own background, so that the texts read the same with and without it.
const QColor kRunPanel(189, 222, 143);
// The place of the animation (192, 168, 330 x 80): the time left in its bottom rows, under the
// pictures; the summary over all of it and the frame drawn around it.
const QRect kTimeLeftPlace(192, 230, 330, 17);
const QRect kBadSectorsPlace(192, 212, 330, 17); // the row above it
const QRect kSummaryPlace(188, 166, 338, 84);
} // namespace

void TForm1a::CreateRunLabels()
{
    TimeLeftLabel = AddLabel(QStringLiteral("TimeLeftLabel"), kTimeLeftPlace, SkinFont(13), kRunText,
                             Qt::AlignCenter);
    // On the animation's colour, so that the magnifier passing under it leaves it readable.
    TimeLeftLabel->setAutoFillBackground(true);
    QPalette timePalette = TimeLeftLabel->palette();
    timePalette.setColor(QPalette::Window, kRunPanel);
    TimeLeftLabel->setPalette(timePalette);
    TimeLeftLabel->hide();
    BadSectorsLabel = AddLabel(QStringLiteral("BadSectorsLabel"), kBadSectorsPlace, SkinFont(13), kRunText,
                               Qt::AlignCenter);
    BadSectorsLabel->setAutoFillBackground(true);
    BadSectorsLabel->setPalette(timePalette);
    BadSectorsLabel->hide();
    SummaryLabel = AddLabel(QStringLiteral("SummaryLabel"), kSummaryPlace, SkinFont(13), kRunText, Qt::AlignCenter);
    SummaryLabel->setWordWrap(true);
    SummaryLabel->setAutoFillBackground(true);
    QPalette palette = SummaryLabel->palette();
    palette.setColor(QPalette::Window, kRunPanel);
    SummaryLabel->setPalette(palette);
    SummaryLabel->setMargin(2);
    SummaryLabel->hide();
}

void TForm1a::SetClock(std::function<TimeLeftEstimate::Clock::time_point()> clock)
{
    clock_ = std::move(clock);
}

TimeLeftEstimate::Clock::time_point TForm1a::Now() const
{
    return clock_ ? clock_() : TimeLeftEstimate::Clock::now();
}

void TForm1a::StartTimeLeft(PositionCaption caption)
{
    TimeLeftLabel->hide();
    TimeLeftLabel->clear();
    timeLeftText_.clear();
    // A quick scan's folders differ too much in what they hold for their count to tell a pace.
    if (caption == PositionCaption::Cluster)
        timeLeft_.Start(Now());
    else
        timeLeft_.Stop();
}

void TForm1a::UpdateTimeLeft(std::int64_t position)
{
    if (!timeLeft_.Started())
        return;
    const std::optional<std::int64_t> left = timeLeft_.SecondsLeft(position, total_, Now());
    if (!left)
        return;
    timeLeftText_ = Text("Drive", "TimeLeft").arg(DurationText(*left));
    ShowRunNote();
}

void TForm1a::ShowRunNote()
{
    const QString text = timeLeftText_;
    if (!text.isEmpty()) {
        TimeLeftLabel->setText(text);
        // As wide as its text and a little room, in the middle of its place.
        const int width =
            std::min(kTimeLeftPlace.width(), QFontMetrics(TimeLeftLabel->font()).horizontalAdvance(text) + 8);
        TimeLeftLabel->setGeometry(kTimeLeftPlace.center().x() - width / 2 + 1, kTimeLeftPlace.y(), width,
                                   kTimeLeftPlace.height());
        TimeLeftLabel->show();
        TimeLeftLabel->raise();
    }
    // The sectors that could not be read, on the row above, once there are any.
    badSectorsShown_ = Vol.Faults().BadCount();
    if (badSectorsShown_ == 0) {
        BadSectorsLabel->hide();
        return;
    }
    const QString bad = CountedText("Drive", "BadSectors", static_cast<std::int64_t>(badSectorsShown_));
    BadSectorsLabel->setText(bad);
    const int width = std::min(kBadSectorsPlace.width(), QFontMetrics(BadSectorsLabel->font()).horizontalAdvance(bad) + 8);
    BadSectorsLabel->setGeometry(kBadSectorsPlace.center().x() - width / 2 + 1, kBadSectorsPlace.y(), width,
                                 kBadSectorsPlace.height());
    BadSectorsLabel->show();
    BadSectorsLabel->raise();
}

void TForm1a::StopTimeLeft()
{
    timeLeft_.Stop();
    timeLeftText_.clear();
    badSectorsShown_ = 0;
    TimeLeftLabel->hide();
    BadSectorsLabel->hide();
}

QString TForm1a::SummaryText(const RunCounts& counts, const QString& folder) const
{
    QString text = CountedText("Drive", "Summary", counts.Found);
    // The sectors that could not be read beside it, where there were any.
    if (counts.BadSectors > 0)
        text += QStringLiteral(" \u00B7 ") + CountedText("Drive", "BadSectors", counts.BadSectors);
    // The photos a formatted card's old folders named, on the first line: the summary has no room
    // for a line more, nor that line for both (the run's messages tell this count as well).
    else if (counts.Found > 0 && counts.FromOldFolders > 0)
        text += QStringLiteral(", ") + Text("Drive", "SummaryOldFolders").arg(counts.FromOldFolders);
    if (counts.Found > 0) {
        text += QLatin1Char('\n') + Text("Drive", "SummaryRestored").arg(counts.Restored) +
                QStringLiteral(", ") + Text("Drive", "SummaryPartial").arg(counts.Partial) +
                QStringLiteral(", ") + Text("Drive", "SummarySkipped").arg(counts.Skipped);
    }

    if (!folder.isEmpty()) {
        // The folder from a line of its own, on two lines at most: a longer one is shortened in its
        // middle (the save folder's field below shows it whole). A line breaks after a separator.
        const QString line = Text("Drive", "SummaryFolder");
        const QFontMetrics metrics(SummaryLabel->font());
        const int room = 2 * SummaryLabel->contentsRect().width() - metrics.horizontalAdvance(line.arg(QString())) -
                         metrics.horizontalAdvance(QStringLiteral("/Restored Files/"));
        text += QLatin1Char('\n') + line.arg(metrics.elidedText(folder, Qt::ElideMiddle, std::max(room, 40)));
    }
    return text;
}

void TForm1a::ShowSummary(const RunCounts& counts, const QString& folder)
{
    StopTimeLeft();
    SummaryLabel->setText(SummaryText(counts, folder));
    SummaryLabel->show();
    SummaryLabel->raise();
    // Painted now: the file browser opens right after, and the window may not paint again before.
    SummaryLabel->repaint();
}

void TForm1a::HideSummary()
{
    SummaryLabel->hide();
}

void TForm1a::ShowFolder(const QString& folder)
{
    const LaunchResult launch = OpenInFileBrowser(folder);
    if (launch.Started)
        return;
    const QString where = Text("Drive", "NoFileBrowser").arg(QDir::toNativeSeparators(folder));
    ShowInfo(launch.Error.isEmpty() ? where : where + QLatin1Char('\r') + launch.Error);
}

// ---------------------------------------------------------------------------------------------
// ScanHost

void TForm1a::PumpEvents()
{
    // A sector that could not be read shows at once, in a quick scan too (it tells no time left).
    if (State.ScanActive && Vol.Faults().BadCount() != badSectorsShown_)
        ShowRunNote();
    QCoreApplication::processEvents();
}

void TForm1a::SetPositionCaption(PositionCaption caption)
{
    // The row keeps the places it was given at creation.
    SetAutoSizedText(Label1a, caption == PositionCaption::Folder ? Text("Drive", "Folder")
                                                                 : Text("Drive", "Cluster"));
    caption_ = caption;
    StartTimeLeft(caption);
}

void TForm1a::SetPosition(std::int64_t position)
{
    Label1b->setText(QString::number(position));
    UpdateTimeLeft(position);
}

void TForm1a::SetTotal(std::int64_t total)
{
    total_ = total;
    Label2b->setText(QString::number(total));
}

void TForm1a::SetFoundCount(std::int64_t found)
{
    Label3b->setText(QString::number(found));
}

void TForm1a::StepProgress()
{
    const int next = ProgressBar->value() + 1;
    ProgressBar->setValue(next > ProgressBar->maximum() ? ProgressBar->minimum() : next);
}

void TForm1a::ShowPreview(int slot, const Bitmap& photo)
{
    if (slot < 1 || slot > 4)
        return;
    // A file without a picture of its own (a video) is shown by the skin's frame of film.
    const QImage image = photo.Empty() ? QImage(QDir(ProgramFolder).filePath(QStringLiteral("skin/film.png")))
                                       : QImage(photo.Rgb.data(), photo.Width, photo.Height, photo.Width * 3,
                                                QImage::Format_RGB888);
    if (image.isNull())
        return;
    // Stretched to fit, proportions kept, centred by the label.
    const QImage scaled = image.scaled(kThumbnailSize, kThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    Images[static_cast<std::size_t>(slot - 1)]->SetPicture(QPixmap::fromImage(scaled));
}

} // namespace vellimar
