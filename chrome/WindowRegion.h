// The outline of a skinned window, cut from its background picture by the key colour that the
// picture holds at pixel (1,1). Only the 12-pixel frame along the edges is looked at: a pixel of
// key colour further in stays part of the window.
#pragma once

#include <QImage>
#include <QRegion>

namespace vellimar {

// Width of the frame band, in pixels, along every edge of a background picture.
inline constexpr int kFrameBand = 12;

// The whole picture rectangle (0,0)-(W,H) less every horizontal run of key colour inside the band
// of columns left..right-1 and rows top..bottom-1. Colours are compared exactly.
QRegion SubtractKeyColorRuns(const QImage& picture, int left, int top, int right, int bottom);

// The window outline: the whole rectangle less the key-coloured pixels of the frame.
QRegion CreateWindowRegion(const QImage& picture);

} // namespace vellimar
