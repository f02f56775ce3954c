// Every text of every window fits the control that shows it, in every shipped language: laid out
// with the control's own font, as the window set it up for the language, no line runs past the
// control's edges (so nothing is cut off or elided), and no text control runs into another.
#include "dialogs/Unit1b.h"
#include "dialogs/Unit2a.h"
#include "dialogs/Unit3a.h"
#include "dialogs/Unit3b.h"
#include "dialogs/Unit3c.h"
#include "dialogs/Unit4.h"
#include "shell/Unit1a.h"
#include "texts/LanguageTexts.h"
#include "texts/Plurals.h"
#include "texts/TextKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vellimar;

namespace {

const QString Data = QStringLiteral(VELLIMAR_TEST_DATA_DIR);
const char* const LanguageNames[] = {"English", "Italian", "French", "German", "Chinese", "Russian"};

LanguageTexts Texts(int language)
{
    return LanguageTexts::Load(Data, language);
}

QString Joined(const QString& first, const QString& second)
{
    return first + QLatin1Char('\r') + second;
}

// The rectangle a control draws its text in, in the control's coordinates.
QRect TextArea(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool radio = button->inherits("QRadioButton");
        return button->style()->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents,
                                               &option, button);
    }
    return static_cast<QLabel*>(control)->contentsRect();
}

QString TextOf(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    return {};
}

// Why the control's text does not fit its area, or nothing when it does.
QString Misfit(QWidget* control)
{
    const QString text = TextOf(control);
    const QRect area = TextArea(control);
    const QFontMetrics metrics(control->font());
    auto* label = qobject_cast<QLabel*>(control);
    if (label && label->wordWrap()) {
        // The lines as the label breaks them: none wider than the area, all of them inside its height.
        const QRect needed = metrics.boundingRect(area, int(label->alignment()) | Qt::TextWordWrap, text);
        if (needed.width() > area.width() || needed.height() > area.height())
            return QStringLiteral("needs %1 x %2, has %3 x %4").arg(needed.width()).arg(needed.height())
                .arg(area.width()).arg(area.height());
        return {};
    }
    // One line: its advance inside the width, its ink inside the height where the control centres it.
    const int advance = metrics.horizontalAdvance(text);
    if (advance > area.width())
        return QStringLiteral("needs width %1, has %2").arg(advance).arg(area.width());
    const QRect ink = metrics.tightBoundingRect(text);
    const int baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    if (baseline + ink.top() < 0 || baseline + ink.bottom() >= control->height())
        return QStringLiteral("ink from %1 to %2 in a height of %3").arg(baseline + ink.top())
            .arg(baseline + ink.bottom()).arg(control->height());
    return {};
}

bool IsTextControl(QWidget* widget)
{
    if (!widget->isVisibleTo(widget->window()))
        return false;
    if (auto* label = qobject_cast<QLabel*>(widget))
        return !label->text().isEmpty();
    return qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
           qobject_cast<QComboBox*>(widget) || qobject_cast<QProgressBar*>(widget);
}

QRect InWindow(QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Outside the window, or over another text control.
QString Collision(QWidget* control)
{
    QWidget* window = control->window();
    const QRect place = InWindow(control);
    if (!window->rect().contains(place))
        return QStringLiteral("leaves the window");
    for (QWidget* other : window->findChildren<QWidget*>()) {
        if (other == control || !IsTextControl(other) || other->isAncestorOf(control) || control->isAncestorOf(other))
            continue;
        if (InWindow(other).intersects(place))
            return QStringLiteral("runs into ") + other->objectName();
    }
    return {};
}

// A window in a language, with one of the texts it shows put in place.
struct Shown {
    std::unique_ptr<QWidget> owner; // the main window owns its dialogs
    QWidget* window = nullptr;
};

Shown MakeWindow(const QString& windowClass, int language, const LanguageTexts& texts)
{
    Shown shown;
    if (windowClass == QLatin1String("TForm1a")) {
        TForm1a::Options options;
        options.ProgramFolder = Data;
        options.Drives = std::make_unique<FixedDriveSource>(std::vector<DriveEntry>{});
        options.WatchDevices = false;
        options.Language = language;
        shown.owner = std::make_unique<TForm1a>(std::move(options));
    } else if (windowClass == QLatin1String("TForm1b")) {
        shown.owner = std::make_unique<TForm1b>(texts, language, Data);
    } else if (windowClass == QLatin1String("TForm2a")) {
        shown.owner = std::make_unique<TForm2a>(texts, language, Data);
    } else if (windowClass == QLatin1String("TForm3a")) {
        shown.owner = std::make_unique<TForm3a>(texts, language, Data);
    } else if (windowClass == QLatin1String("TForm3b")) {
        shown.owner = std::make_unique<TForm3b>(texts, language, Data);
    } else if (windowClass == QLatin1String("TForm3c")) {
        shown.owner = std::make_unique<TForm3c>(texts, language, Data);
    } else if (windowClass == QLatin1String("TForm4a")) {
        shown.owner = std::make_unique<TForm4a>(texts, language, Data);
    } else {
        shown.owner = std::make_unique<TForm4b>(texts, language, Data);
    }
    shown.window = shown.owner.get();
    return shown;
}

// The messages of the information dialog, as the Find command and the main window put them
// together, with arguments of a typical length; "%n" marks the counted ones.
// The start of a message, on one line, to name its row.
QString RowName(const QString& message)
{
    return message.left(24).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

QStringList InformationMessages(const LanguageTexts& texts, int language)
{
    auto text = [&](const char* section, const char* key) { return TextFor(texts, section, key); };
    QStringList messages = {
        text("Drive", "Message1"),
        text("Drive", "Message2"),
        text("Drive", "Message4"),
        text("Drive", "Message7"),
        text("Drive", "Message8"),
        text("Drive", "FolderOnDrive"),
        text("Drive", "OutOfMemory"),
        text("Drive", "CardGone"),
        text("Drive", "MapIgnored"),
        text("Drive", "Formatted"),
        text("Help", "HelpNotFound"),
        Joined(text("Drive", "Message8"), text("Drive", "NoAdministrator").arg(QStringLiteral("E:"))),
        Joined(Joined(text("Drive", "Message8"), text("Drive", "NoPermission").arg(QStringLiteral("/dev/sdb1"))),
               text("Drive", "DiskService").arg(QStringLiteral("Not authorized to perform operation"))),
        Joined(text("Drive", "WriteError"),
               QStringLiteral("Cannot write /home/user/Desktop/Restored Files/IMG_0001.JPG")),
        Joined(text("Drive", "FolderNotWritable"), QStringLiteral("Read-only file system")),
        Joined(text("Drive", "NoFileBrowser").arg(QStringLiteral("/home/christiane.user/Desktop/Restored Files/")),
               QStringLiteral("xdg-open: no method available for opening")),
    };
    // Every plural form of the counted reports, with a count of that form.
    for (const CountedTextKey& counted : CountedTextKeys()) {
        for (PluralCategory category : PluralCategoriesOf(language)) {
            std::int64_t count = 1;
            while (PluralCategoryOf(language, count) != category)
                ++count;
            if (PluralCategoryOf(language, count + 1000) == category)
                count += 1000; // four digits where the form stays the same
            QString message = CountedTextFor(texts, language, counted.section, counted.key, count);
            if (QLatin1String(counted.key) == QLatin1String("ReadFailures") ||
                QLatin1String(counted.key) == QLatin1String("ReadFailuresFiles"))
                message = Joined(text("Drive", "Message8"), message);
            messages << message;
        }
    }
    return messages;
}

} // namespace

class TextFitTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void every_text_fits_its_control_data();
    void every_text_fits_its_control();

private:
    std::unique_ptr<QTemporaryDir> config_;
};

void TextFitTest::initTestCase()
{
    // The main window reads the settings store; keep the user's own out of it.
    config_ = std::make_unique<QTemporaryDir>();
    QVERIFY(config_->isValid());
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
}

void TextFitTest::every_text_fits_its_control_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text"); // null: the text the window gave the control

    const QStringList fixed[] = {
        {"TForm1a", "DriveLabel", "Label1a", "Label2a", "Label3a", "BrowseLabel", "Button1Label", "Button2Label"},
        {"TForm1b", "InfoLabel", "Check1", "Check2", "Button1Label"},
        {"TForm2a", "CopyrightLabel", "VersionLabel", "HomePageLabel1", "HomePageLabel2", "SupportLabel1",
         "SupportLabel2", "Button1Label"},
        {"TForm3a", "ActionLabel", "Button1Label"},
        {"TForm3b", "ActionLabel", "Button1Label", "Button2Label"},
        {"TForm3c", "ActionLabel", "InfoLabel", "Button1Label"},
        {"TForm4a", "InfoLabel", "DownloadLabel", "Check1", "Button1Label"},
        {"TForm4b", "InfoLabel", "DownloadLabel", "Check1", "Button1Label"},
    };
    for (int language = 0; language < 6; ++language) {
        const LanguageTexts texts = Texts(language);
        const char* name = LanguageNames[language];
        for (const QStringList& window : fixed) {
            for (qsizetype i = 1; i < window.size(); ++i)
                QTest::addRow("%s %s %s", name, qPrintable(window[0]), qPrintable(window[i]))
                    << window[0] << language << window[i] << QString();
        }
        // The texts that a control of the main window takes during a run.
        const std::pair<const char*, const char*> runTexts[] = {
            {"Label1a", "Folder"}, {"Label1a", "Cluster"}, {"Button1Label", "Stop"}};
        for (const auto& [control, key] : runTexts) {
            const char* section = QLatin1String(control) == QLatin1String("Label1a") ? "Drive" : "Buttons";
            QTest::addRow("%s TForm1a %s %s", name, control, key)
                << "TForm1a" << language << control << TextFor(texts, section, key);
        }
        // Six digits found; ten hours left; the summary of a large run (made by the window itself).
        QTest::addRow("%s TForm1a Label3b six digits", name) << "TForm1a" << language << "Label3b"
                                                             << QStringLiteral("999999");
        QTest::addRow("%s TForm1a TimeLeftLabel", name)
            << "TForm1a" << language << "TimeLeftLabel" << TextFor(texts, "Drive", "TimeLeft").arg("10:00:00");
        // ... and beside it the sectors that could not be read, as the run shows them.
        QTest::addRow("%s TForm1a BadSectorsLabel", name)
            << "TForm1a" << language << "BadSectorsLabel" << CountedTextFor(texts, language, "Drive", "BadSectors", 123456);
        QTest::addRow("%s TForm1a SummaryLabel", name) << "TForm1a" << language << "SummaryLabel" << QString("");
        int n = 0;
        for (const QString& message : InformationMessages(texts, language))
            QTest::addRow("%s TForm3a message %d: %s", name, ++n, qPrintable(RowName(message)))
                << "TForm3a" << language << "InfoLabel" << message;
        const QString questions[] = {
            TextFor(texts, "Drive", "Message3"),
            Joined(TextFor(texts, "Drive", "Message4"), TextFor(texts, "Drive", "Message5")),
            Joined(Joined(TextFor(texts, "Drive", "Message4"), TextFor(texts, "Drive", "FormattedOffer")),
                   TextFor(texts, "Drive", "Message5"))};
        for (const QString& question : questions)
            QTest::addRow("%s TForm3b question %s", name, qPrintable(RowName(question)))
                << "TForm3b" << language << "InfoLabel" << question;
        // The heading above the names of the partial files.
        QTest::addRow("%s TForm3c PartialNames", name)
            << "TForm3c" << language << "InfoLabel" << TextFor(texts, "Drive", "PartialNames");
        // ... and above the files not copied again.
        QTest::addRow("%s TForm3c SameDataNames", name)
            << "TForm3c" << language << "InfoLabel" << TextFor(texts, "Drive", "SameDataNames");
    }
}

void TextFitTest::every_text_fits_its_control()
{
    QFETCH(QString, window);
    QFETCH(int, language);
    QFETCH(QString, control);
    QFETCH(QString, text);
    const LanguageTexts texts = Texts(language);
    QVERIFY(!texts.Empty());
    Shown shown = MakeWindow(window, language, texts);
    QWidget* target = shown.window->findChild<QWidget*>(control);
    QVERIFY2(target, qPrintable(control));

    if (!text.isNull()) {
        auto* main = qobject_cast<TForm1a*>(shown.window);
        if (main && control == QLatin1String("SummaryLabel")) {
            // Every count of the summary with six digits, and a save folder of a typical length.
            for (std::int64_t found : {std::int64_t{1}, std::int64_t{2}, std::int64_t{5}, std::int64_t{999999}}) {
                main->ShowSummary({found, 999999, 999999, 999999, 999999, found > 1 ? 999999 : 0},
                                  QStringLiteral("/home/user/Desktop/Restored Files/"));
                QVERIFY2(Misfit(target).isEmpty(), qPrintable(TextOf(target) + QStringLiteral(": ") + Misfit(target)));
                // A formatted card's photos named by its old folders, where no sector failed.
                main->ShowSummary({found, 999999, 999999, 999999, 0, 999999},
                                  QStringLiteral("/home/user/Desktop/Restored Files/"));
                QVERIFY2(Misfit(target).isEmpty(), qPrintable(TextOf(target) + QStringLiteral(": ") + Misfit(target)));
            }
            main->ShowSummary({0, 0, 0, 0}, QStringLiteral("/home/a-rather-long-user-name/Desktop/Folders/of/many/"
                                                           "levels/and/more/levels/Restored Files/"));
        } else if (main && control == QLatin1String("Label1a")) {
            // The position caption as a scan sets it.
            main->SetPositionCaption(text == TextFor(texts, "Drive", "Folder") ? PositionCaption::Folder
                                                                                 : PositionCaption::Cluster);
        } else if (auto* names = qobject_cast<TForm3c*>(shown.window)) {
            names->SetHeading(text);
        } else if (auto* message = qobject_cast<MessageLabel*>(target)) {
            message->setText(text);
        } else {
            static_cast<QLabel*>(target)->setText(text);
        }
    }
    QVERIFY2(!TextOf(target).isEmpty(), "the control shows a text");

    const QString misfit = Misfit(target);
    QVERIFY2(misfit.isEmpty(), qPrintable(QStringLiteral("\"%1\" in %2 (%3, %4 px): %5")
                                               .arg(TextOf(target), target->font().family())
                                               .arg(target->font().pixelSize())
                                               .arg(target->font().bold() ? "bold" : "regular", misfit)));
    const QString collision = Collision(target);
    QVERIFY2(collision.isEmpty(), qPrintable(QStringLiteral("\"%1\" at %2,%3 %4 x %5 %6")
                                                 .arg(TextOf(target))
                                                 .arg(InWindow(target).x())
                                                 .arg(InWindow(target).y())
                                                 .arg(target->width())
                                                 .arg(target->height())
                                                 .arg(collision)));
}

QTEST_MAIN(TextFitTest)
#include "TextFitTest.moc"
