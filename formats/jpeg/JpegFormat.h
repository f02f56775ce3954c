// JPEG photos in the table of formats: the header test, the marker walk and the photo judgement
// of this folder behind the Format interface.
#pragma once

#include "formats/Format.h"

namespace vellimar {

const Format& JpegFormat();

// Previews that other kinds carry (a RAW's, a CR3's, a RAF's) are JPEG streams inside them.
struct EmbeddedJpeg {
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
};

// The picture size (width x height) of the JPEG stream at `at` when it is one this codec decodes
// (8-bit baseline, extended or progressive), else 0: a RAW's lossless raw data is a JPEG stream
// too, but no preview.
std::uint64_t PreviewPixels(ByteSource& source, const EmbeddedJpeg& at);

// The largest of `candidates` that PreviewPixels accepts; false when none does.
bool LargestPreview(ByteSource& source, const std::vector<EmbeddedJpeg>& candidates, EmbeddedJpeg& largest);

// Whether the stream at `at` judges clean (JudgePhoto); `thumbnail` as JudgePhoto gives it,
// `problem` the codec's complaint when not clean.
bool PreviewClean(ByteSource& source, const EmbeddedJpeg& at, Bitmap* thumbnail, std::string& problem);

} // namespace vellimar
