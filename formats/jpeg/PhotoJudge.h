// What a run of bytes is, as a photo. Every scan asks this one question the same way:
//
//   Bitmap thumb;
//   const PhotoJudgement j = JudgePhoto(bytes, size, &thumb);
//   if (j.Verdict == PhotoVerdict::Clean)  -> bytes[0, j.Length) are the photo, SOI through EOI
//   if (j.Verdict == PhotoVerdict::Partial) -> a photo, damaged or cut short; j.SoundBytes and
//                                              j.SoundRows say how much of it decoded before the
//                                              codec first complained
//   if (j.Verdict == PhotoVerdict::NotAPhoto) -> nothing decodable starts at bytes[0]
//
// A photo is clean only when the codec decodes it to its end-of-image marker without a single
// warning (corrupt data, premature end of data, bad Huffman code, resynchronisation, extraneous
// bytes before a marker) and delivers every row. The judgement comes from a reduced-scale (1/8)
// decode: every coefficient is entropy-decoded, so damage anywhere in the coded data is seen, but
// the inverse transform and colour conversion run on an eighth of the rows and columns. The
// picture of that decode is the thumbnail. Decode at full size (JpegCodec) only to re-encode.
//
// The functions here keep no state between calls and may be used from any thread.
#pragma once

#include "formats/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellimar {

enum class PhotoVerdict {
    Clean,     // decodes to its end-of-image marker, no codec warning, every row delivered
    Partial,   // the frame header was read and decoding began, but the photo is not clean
    NotAPhoto, // no photo could be started from the first byte (no SOI, no frame, unsupported)
};

struct PhotoJudgement {
    PhotoVerdict Verdict = PhotoVerdict::NotAPhoto;

    // Clean only: the photo's length, from its start-of-image marker (byte 0) through its
    // end-of-image marker. Whatever the input holds after that is not the photo's. 0 otherwise.
    std::size_t Length = 0;

    // How far into the input the decoder had read when it raised its first warning or error;
    // for a clean photo, Length. Everything the decoder read before this position decoded
    // without complaint. The decoder reads a little ahead of the data it has used (a few
    // bytes in the entropy decoder), so damage that begins at byte d is reported at or
    // shortly after d; a fragment search should look for the break in the cluster that holds
    // SoundBytes - 1 or the one before it.
    std::size_t SoundBytes = 0;

    // The photo's full-size dimensions from its frame header (0 before the header was read).
    int Width = 0;
    int Height = 0;

    // Full-size rows that had decoded before the first warning or error (Height when clean). A
    // multiple of 8, since the reduced-scale decode delivers one row for eight.
    int SoundRows = 0;

    // Warnings the codec raised in the whole decode (0 when clean).
    int Warnings = 0;

    // True when the decoder read the end-of-image marker (a real one: an input that runs out
    // before it does not count, even though the decoder then supplies one of its own).
    bool ReachedEnd = false;

    // The codec's message for the first warning or the error that ended the decode; empty when
    // clean.
    std::string FirstProblem;

    // Partial only: the photo was never checked, since decoding it would need more memory than
    // the judging budget holds (TooLargeToCheck) or it has more scans than a photo is read for
    // (MaxJpegScans). Its bytes are kept as found: nothing decoded from it is worth saving.
    bool NotChecked = false;
};

// The most scans a photo is decoded for: a camera or an encoder writes about ten; each scan
// walks all the photo's coefficients again, so thousands of tiny scans would hold a decode for
// minutes.
constexpr int MaxJpegScans = 256;
constexpr const char* TooManyScans = "too many scans to check";

// Judges data[0, size) as one photo starting at data[0]. `thumbnail`, when given, receives the
// reduced-scale picture: rows that did not decode are grey; empty for NotAPhoto.
PhotoJudgement JudgePhoto(const std::uint8_t* data, std::size_t size, Bitmap* thumbnail = nullptr);

class ByteSource;

// The same for the whole of `source` (a copy as it was written), read in pieces: the verdict is
// the one its bytes in memory would have. A source that gives nothing is NotAPhoto.
PhotoJudgement JudgePhotoFrom(ByteSource& source, Bitmap* thumbnail = nullptr);

// Cameras append previews after a photo's main image: further whole JPEG streams, one after the
// other. True when data[length, size) is exactly such previews (at most a few), each judged clean:
// then every byte after the main image's end is the camera's too. True when length == size.
bool PreviewsFillRest(const std::uint8_t* data, std::size_t size, std::size_t length);

// How a JPEG's marker structure runs, walked without decoding: marker segments by their
// lengths, entropy-coded data up to the next marker that is not a stuffed byte or a restart
// marker. Cheap (a byte search); it finds where a photo ends in a buffer of unknown length
// before the decoder judges it.
enum class JpegWalkStatus {
    End,      // an end-of-image marker after a scan: Length is the photo's length through it
    NeedMore, // the input ended inside the photo: a longer read may find the end
    Broken,   // the structure broke (no SOI, a malformed segment, a marker out of place) at Length
};

struct JpegWalk {
    JpegWalkStatus Status = JpegWalkStatus::Broken;
    // End: bytes through the end-of-image marker. Broken: the offset where the structure broke.
    // NeedMore: size.
    std::size_t Length = 0;
    // End of the last whole marker segment read before the first scan (or before the walk
    // stopped). Everything in [0, SegmentsEnd) belongs to the photo's header: an embedded Exif
    // thumbnail lies there.
    std::size_t SegmentsEnd = 0;
};

JpegWalk WalkJpeg(const std::uint8_t* data, std::size_t size);

} // namespace vellimar
