/*
 * Finds the window outline by scanning the four edge bands of a picture for runs of the key colour
 * and cutting those runs out of the full rectangle.
 */
#include "chrome/WindowRegion.h"

#include <algorithm>

namespace vellimar {

QRegion SubtractKeyColorRuns(const QImage& picture, int left, int top, int right, int bottom)
{
    const int w = picture.width();
    const int h = picture.height();
    QRegion result(0, 0, w, h);
    // The key is read at (1, 1), which needs two pixels each way; a smaller picture stays whole.
    if (w < 2 || h < 2)
        return result;

    // CreateWindowRegion passes negative or oversized bounds for a picture smaller than a band.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, w);
    bottom = std::min(bottom, h);

    // Alpha plays no part: the pictures are opaque 24-bit artwork.
    const QRgb key = picture.pixel(1, 1) & RGB_MASK;
    for (int y = top; y < bottom; ++y) {
        int runStart = left;
        while (runStart < right) {
            const QRgb colour = picture.pixel(runStart, y) & RGB_MASK;
            int runEnd = runStart + 1;
            while (runEnd < right && (picture.pixel(runEnd, y) & RGB_MASK) == colour)
                ++runEnd;
            // Cutting whole runs keeps the number of region operations low.
            if (colour == key)
                result -= QRegion(runStart, y, runEnd - runStart, 1);
            runStart = runEnd;
        }
    }
    return result;
}

QRegion CreateWindowRegion(const QImage& picture)
{
    const int w = picture.width();
    const int h = picture.height();
    const int b = kFrameBand;

    // Each result is the full rectangle less one band's cuts, so intersecting them adds the cuts
    // up. The side bands leave out the corners, which the top and bottom bands cover.
    QRegion result = SubtractKeyColorRuns(picture, 0, 0, w, b);     // top band
    result &= SubtractKeyColorRuns(picture, 0, b, b, h - b);         // left band
    result &= SubtractKeyColorRuns(picture, w - b, b, w, h - b);     // right band
    result &= SubtractKeyColorRuns(picture, 0, h - b, w, h);         // bottom band
    if (w > 2 * b && h > 2 * b)
        result |= QRegion(b, b, w - 2 * b, h - 2 * b);
    return result;
}

} // namespace vellimar
