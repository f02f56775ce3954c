// Fonts of the skinned windows. Sizes are character heights in pixels of a 96-dpi layout; sizes
// given in points are turned into such pixels the way the layout was designed (8 pt = 11 px,
// 9 pt = 12 px, 10 pt = 13 px, 11 pt = 15 px).
#pragma once

#include <QFont>
#include <QString>

namespace vellimar {

// "Segoe UI" where installed, otherwise the closest installed sans face.
QString SkinFaceName();

// Character height in pixels of a size in points at 96 dpi, rounded.
int PointsToPixels(int points);

// A font with every attribute set, so that it never picks up anything from its window's font.
QFont SkinFont(int pixelSize, bool bold = false, bool underline = false);

// The same font in the Chinese face; size changed only when pointSize > 0.
QFont WithChineseFace(QFont font, int pointSize = 0);

} // namespace vellimar
