// Files of the ISO base media format: videos (MP4, MOV, 3GP), HEIC/HEIF pictures and Canon's
// CR3. A chain of top-level boxes, each with its size (32 bits, 64 bits after size 1, or 0: to
// the end); the `ftyp` box's brands say what the file is. The chain is walked by box headers
// alone: a video's media data is never read. Whole means the box tree is sound to the file's end
// and every sample (stco/co64 chunks with their stsz sizes) and every item (iloc extents) lies
// inside the file; a HEIC's picture must also decode (libheif, where the build has it), and a
// clip's cover picture, where it has one, judge clean as a photo (it is the clip's thumbnail).
#pragma once

#include "formats/Format.h"
#include "formats/JudgeBudget.h"
#include "formats/jpeg/JpegFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

const Format& IsobmffFormat();

namespace isobmff {

constexpr std::uint32_t MaxTopBoxes = 1U << 20;
// The most a video may be. Nothing of it but box headers and its sample tables is read.
constexpr std::uint64_t MaxMediaBytes = std::uint64_t{64} << 30;
// The most a movie header (moov) or a picture's metadata (meta) is read into memory for.
constexpr std::uint64_t MaxMovieHeader = std::uint64_t{64} << 20;
// The most a HEIC is read into memory to be decoded.
constexpr std::uint64_t MaxPictureBytes = std::uint64_t{128} << 20;
// The most memory decoding one picture may take, stated before it is decoded from its size (a
// grid's canvas and tiles included): its pixels x components x (bytes per decoded sample + 1 for
// the RGB copy). A picture that needs more is too large to check, so not whole.
constexpr std::uint64_t MaxDecodeBytes = std::uint64_t{384} << 20;
// The most items a picture's tables may describe, and extents all its items together: a phone's
// grid picture has a few dozen of each. A picture of more is not checked, so not whole.
constexpr std::uint32_t MaxItems = 1U << 16;
constexpr std::uint32_t MaxItemExtents = 1U << 18;

constexpr std::uint32_t Fourcc(const char (&s)[5])
{
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

struct Brand {
    bool Known = false;
    FileKind Kind = FileKind::Video;
    std::string Extension;
};

// What the `ftyp` box at data[0, size) says: its major brand, or else the first compatible brand
// that names a kind.
Brand BrandOf(const std::uint8_t* data, std::size_t size);

struct Box {
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;  // header included
    std::uint32_t Header = 8;
    std::uint32_t Type = 0;
};

struct Chain {
    Brand Of;
    std::vector<Box> Parts;   // the top-level boxes other than mdat, free and skip (bounded)
    std::uint64_t End = 0;    // where the chain ended
    bool OpenEnded = false;   // the last box has size 0: it runs to the end of the file
    bool Broken = false;      // a box header is malformed or runs past the limit
    bool Truncated = false;   // the source ended inside the chain
    std::string Problem;
    bool Has(std::uint32_t type) const;
    const Box* Find(std::uint32_t type) const;
};

// Walks the top-level boxes from byte 0. With `limitIsSize`, the chain must reach `limit`
// exactly; otherwise it ends at the first header that is no top-level box (or where the source
// ends), and nothing at or past `limit` is read.
Chain WalkChain(ByteSource& source, std::uint64_t limit, bool limitIsSize);

// The media's furthest byte that the sample tables in moov reach (0 when none), and false with
// `problem` when the tree is not sound or a chunk lies at or past `length`.
bool CheckMovie(const std::uint8_t* moov, std::size_t size, std::uint64_t length, std::uint64_t& reach,
                std::string& problem);

// The same for a picture's item locations (iloc in meta; `idatSize` bounds items kept in idat).
bool CheckItems(const std::uint8_t* meta, std::size_t size, std::uint64_t length, std::string& problem);

// A clip's own cover picture (moov/udta/meta/ilst/covr, a JPEG): where it lies inside the moov
// box at moov[0, size); false where the clip has none.
bool CoverPicture(const std::uint8_t* moov, std::size_t size, EmbeddedJpeg& cover);

// Whether every coded picture (hvc1 item: the picture, its tiles, its thumbnail) that the meta
// box describes is the chain of NAL units its encoder wrote, filling the item exactly, with no
// start-code pattern inside a unit. Foreign bytes in a picture (another file's cluster, an erased
// one) show here, where a decoder would draw them as they come.
bool CheckCodedItems(const std::uint8_t* meta, std::size_t size, ByteSource& source, std::uint64_t length,
                     std::string& problem);

// The pixels that decoding item `id` of a picture draws, by what its meta box at meta[0, size)
// (in the file at file[0, length)) says: the item's own size, and for a grid or an overlay the
// larger of the canvas its data states and all the pictures it references together. 0 where the
// tables say nothing of it.
std::uint64_t ItemPixels(const std::uint8_t* meta, std::size_t size, const std::uint8_t* file, std::uint64_t length,
                         std::uint32_t id);

// Decodes the HEIC/HEIF at data[0, size) with libheif: its primary picture's thumbnail where it
// has one (as cameras and phones write), else the picture itself; true when that decodes, and
// `thumbnail` receives it, shrunk. A picture whose decoding would need more than MaxDecodeBytes
// is not decoded: false, with the problem TooLargeToCheck. Builds without libheif say false with
// a problem saying so.
constexpr const char* TooLargeToCheck = vellimar::TooLargeToCheck;
bool DecodeHeif(const std::uint8_t* data, std::size_t size, Bitmap* thumbnail, std::string& problem);
bool CanDecodeHeif();
// The memory DecodeHeif would take for the HEIC at data[0, size), as it states it before it
// decodes (0 where the file does not open, or the build has no decoder): a judgement holds this
// and the file's bytes as its room in the judging budget.
std::uint64_t HeifDecodeNeed(const std::uint8_t* data, std::size_t size);

} // namespace isobmff
} // namespace vellimar
