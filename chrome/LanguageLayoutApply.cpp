/*
 * Carries a list of layout adjustments out on live widgets: font first, then left edge, then
 * width, each only where the adjustment sets it.
 */
#include "chrome/LanguageLayoutApply.h"

#include "chrome/SkinFonts.h"

namespace vellimar {

void ApplyLanguageAdjustments(QWidget* window, const std::vector<LayoutAdjustment>& adjustments)
{
    if (!window)
        return;
    for (const LayoutAdjustment& a : adjustments) {
        QWidget* target = a.control.isEmpty() ? window : window->findChild<QWidget*>(a.control);
        if (!target)
            continue;
        if (a.chineseFace || a.pointSize) {
            QFont font = target->font();
            // A face alone keeps the size and a size alone keeps the face; setFont then applies
            // both in one go.
            if (a.chineseFace)
                font = WithChineseFace(font);
            if (a.pointSize)
                font.setPixelSize(PointsToPixels(*a.pointSize));
            target->setFont(font);
        }
        // The width stays, so the right edge moves along with the left.
        if (a.left)
            target->move(*a.left, target->y());
        if (a.width)
            target->resize(*a.width, target->height());
    }
}

void ApplyLanguageLayout(QWidget* window, const QString& windowClass, int languageIndex)
{
    ApplyLanguageAdjustments(window, LanguageAdjustments(windowClass, languageIndex));
}

} // namespace vellimar
