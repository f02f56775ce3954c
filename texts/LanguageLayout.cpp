#include "texts/LanguageLayout.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace vellimar {

namespace {

constexpr int Italian = 1;
constexpr int French = 2;
constexpr int German = 3;
constexpr int Chinese = 4;
constexpr int Russian = 5;

struct AdjustmentRow {
    int languageIndex;
    const char* windowClass;
    const char* control; // "" for the window's own font
    int left;            // 0: unchanged
    int width;           // 0: unchanged
    int pointSize;       // 0: unchanged
    bool chineseFace;
};

// Every language-dependent change of a window's layout or fonts, in the order the windows apply them.
constexpr AdjustmentRow Rows[] = {
    // Main window.
    {Chinese, "TForm1a", "", 0, 0, 9, true},
    {Chinese, "TForm1a", "DriveLabel", 0, 0, 9, true},
    {Chinese, "TForm1a", "Label1a", 0, 0, 9, true},
    {Chinese, "TForm1a", "Label2a", 0, 0, 9, true},
    {Chinese, "TForm1a", "Label3a", 0, 0, 9, true},
    {Chinese, "TForm1a", "BrowseLabel", 0, 0, 9, true},
    {Chinese, "TForm1a", "Button1Label", 0, 0, 0, true},
    {Chinese, "TForm1a", "Button2Label", 0, 0, 0, true},

    // Mode dialog; its Continue label keeps its font in every language. Choices longer than the
    // English ones start further left, inside the panel drawn around them (26 to 304); the Russian
    // ones also take a smaller font, and the Russian Continue the width of its button picture.
    {Italian, "TForm1b", "Check1", 60, 240, 0, false},
    {Italian, "TForm1b", "Check2", 60, 240, 0, false},
    {French, "TForm1b", "Check1", 60, 260, 10, false},
    {French, "TForm1b", "Check2", 60, 260, 10, false},
    {Russian, "TForm1b", "Check1", 60, 240, 10, false},
    {Russian, "TForm1b", "Check2", 60, 240, 10, false},
    {Russian, "TForm1b", "Button1Label", 113, 104, 0, false},
    {Chinese, "TForm1b", "", 0, 0, 9, true},
    {Chinese, "TForm1b", "InfoLabel", 0, 0, 0, true},
    // The Chinese face stands taller than the Latin one: at 16 pixels its glyphs leave the 17 rows
    // of a choice, at 13 they stay inside.
    {Chinese, "TForm1b", "Check1", 0, 0, 10, true},
    {Chinese, "TForm1b", "Check2", 0, 0, 10, true},

    // About dialog.
    {Chinese, "TForm2a", "", 0, 0, 9, true},
    {Chinese, "TForm2a", "CopyrightLabel", 0, 0, 0, true},
    {Chinese, "TForm2a", "VersionLabel", 0, 0, 0, true},
    {Chinese, "TForm2a", "HomePageLabel1", 228, 0, 9, true},
    {Chinese, "TForm2a", "HomePageLabel2", 264, 0, 9, true},
    {Chinese, "TForm2a", "SupportLabel1", 204, 0, 9, true},
    {Chinese, "TForm2a", "SupportLabel2", 264, 0, 9, true},
    {Chinese, "TForm2a", "Button1Label", 0, 0, 0, true},

    // Information, confirmation and skipped-files dialogs; the list of skipped files follows the
    // window's font.
    {Chinese, "TForm3a", "", 0, 0, 10, true},
    {Chinese, "TForm3a", "ActionLabel", 0, 0, 0, true},
    {Chinese, "TForm3a", "InfoLabel", 0, 0, 0, true},
    {Chinese, "TForm3a", "Button1Label", 0, 0, 0, true},
    {Chinese, "TForm3b", "", 0, 0, 10, true},
    {Chinese, "TForm3b", "ActionLabel", 0, 0, 0, true},
    {Chinese, "TForm3b", "InfoLabel", 0, 0, 0, true},
    {Chinese, "TForm3b", "Button1Label", 0, 0, 0, true},
    {Chinese, "TForm3b", "Button2Label", 0, 0, 0, true},
    {Chinese, "TForm3c", "", 0, 0, 10, true},
    {Chinese, "TForm3c", "ActionLabel", 0, 0, 0, true},
    {Chinese, "TForm3c", "InfoLabel", 0, 0, 0, true},
    {Chinese, "TForm3c", "Button1Label", 0, 0, 0, true},

    // The two notices share one layout. Their longer French and German texts take a smaller font
    // to fit above the panel of the link.
    {Italian, "TForm4a", "Check1", 30, 280, 0, false},
    {French, "TForm4a", "InfoLabel", 0, 0, 9, false},
    {German, "TForm4a", "InfoLabel", 0, 0, 9, false},
    {German, "TForm4a", "Check1", 64, 240, 0, false},
    {Russian, "TForm4a", "Check1", 30, 280, 0, false},
    {Chinese, "TForm4a", "", 0, 0, 10, true},
    {Chinese, "TForm4a", "InfoLabel", 0, 0, 0, true},
    {Chinese, "TForm4a", "DownloadLabel", 0, 0, 0, true},
    {Chinese, "TForm4a", "Check1", 90, 0, 9, true},
    {Chinese, "TForm4a", "Button1Label", 0, 0, 0, true},
    {Italian, "TForm4b", "Check1", 30, 280, 0, false},
    {French, "TForm4b", "InfoLabel", 0, 0, 9, false},
    {German, "TForm4b", "InfoLabel", 0, 0, 9, false},
    {German, "TForm4b", "Check1", 64, 240, 0, false},
    {Russian, "TForm4b", "Check1", 30, 280, 0, false},
    {Chinese, "TForm4b", "", 0, 0, 10, true},
    {Chinese, "TForm4b", "InfoLabel", 0, 0, 0, true},
    {Chinese, "TForm4b", "DownloadLabel", 0, 0, 0, true},
    {Chinese, "TForm4b", "Check1", 90, 0, 9, true},
    {Chinese, "TForm4b", "Button1Label", 0, 0, 0, true},
};

std::optional<int> Given(int value)
{
    return value != 0 ? std::optional<int>(value) : std::nullopt;
}

} // namespace

std::vector<LayoutAdjustment> LanguageAdjustments(const QString& windowClass, int languageIndex)
{
    std::vector<LayoutAdjustment> adjustments;
    for (const AdjustmentRow& row : Rows) {
        if (row.languageIndex != languageIndex || windowClass != QLatin1String(row.windowClass))
            continue;
        LayoutAdjustment adjustment;
        adjustment.control = QString::fromLatin1(row.control);
        adjustment.left = Given(row.left);
        adjustment.width = Given(row.width);
        adjustment.pointSize = Given(row.pointSize);
        adjustment.chineseFace = row.chineseFace;
        adjustments.push_back(adjustment);
    }
    return adjustments;
}

QString ChineseFaceName()
{
    static const QString designFace = QStringLiteral("SimSun");
    // The font database exists only in a program with a graphical application object.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return designFace;

    // Families as installed; hasFamily() would also accept a face that the font configuration
    // merely substitutes.
    const QStringList families = QFontDatabase::families();
    auto installed = [&families](const QString& face) { return families.contains(face, Qt::CaseInsensitive); };

    for (const QString& face : {designFace, QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("WenQuanYi Micro Hei")}) {
        if (installed(face))
            return face;
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    if (!chinese.isEmpty())
        return chinese.first();
    return designFace;
}

} // namespace vellimar
