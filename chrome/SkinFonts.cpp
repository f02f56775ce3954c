/*
 * Supplies the fonts of the windows: picks one installed face, converts point sizes to pixels and
 * builds fonts from the two.
 */
#include "chrome/SkinFonts.h"

#include "texts/LanguageLayout.h"

#include <QFontDatabase>
#include <QStringList>

namespace vellimar {

QString SkinFaceName()
{
    // Chosen once, at the first call. The font database needs the application object, so that call
    // must come after its construction.
    static const QString chosen = [] {
        const QStringList installed = QFontDatabase::families();
        // In order of likeness to the design face in width and weight.
        for (const char* face : {"Segoe UI", "Selawik", "Noto Sans", "Open Sans", "Liberation Sans",
                                 "DejaVu Sans"}) {
            if (installed.contains(QLatin1String(face), Qt::CaseInsensitive))
                return QString::fromLatin1(face);
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return chosen;
}

int PointsToPixels(int points)
{
    // Adding 36, half of 72, rounds to nearest in whole numbers: 11 pt gives 1092 / 72 = 15, where
    // plain division would give 14.
    return (points * 96 + 36) / 72;
}

QFont SkinFont(int pixelSize, bool bold, bool underline)
{
    QFont font(SkinFaceName());
    font.setPixelSize(pixelSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(false);
    font.setUnderline(underline);
    font.setStrikeOut(false);
    return font;
}

QFont WithChineseFace(QFont font, int pointSize)
{
    font.setFamily(ChineseFaceName());
    if (pointSize > 0)
        font.setPixelSize(PointsToPixels(pointSize));
    return font;
}

} // namespace vellimar
