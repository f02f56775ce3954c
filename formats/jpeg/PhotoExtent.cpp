#include "formats/jpeg/PhotoExtent.h"

#include "formats/ByteOrder.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/jpeg/PhotoJudge.h"
#include "formats/tiff/Tiff.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vellimar {

namespace {

// Cameras list two to four images in their MPF index; the rest of a longer list is not followed.
constexpr std::uint32_t MaxMpfImages = 16;
constexpr std::uint16_t TagMpEntry = 0xB002;
constexpr std::size_t MpEntryBytes = 16;

// Notes the stream at [offset, offset + length) of the photo where it ends inside the limit and
// past the main image.
void Note(NamedImages& named, std::uint64_t offset, std::uint64_t length, std::size_t mainLength,
          std::uint64_t limit)
{
    if (length == 0 || offset >= limit || length > limit - offset || offset + length <= mainLength)
        return;
    for (const EmbeddedJpeg& e : named.Images)
        if (e.Offset == offset && e.Length == length)
            return; // named twice (IFD1 and the MPF index)
    named.Images.push_back({offset, length});
    named.End = std::max(named.End, offset + length);
}

// The images after the first that an MPF index lists: its offsets count from the byte order mark
// of its own TIFF header, `at` bytes into the photo; `t` holds that header and what follows it in
// the segment.
void ReadMpf(const std::uint8_t* t, std::size_t n, std::uint64_t at, std::size_t mainLength, std::uint64_t limit,
             NamedImages& named)
{
    if (n < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M')))
        return;
    const bytes::Order order{t[0] == 'M'};
    if (order.U16(t + 2) != 42)
        return;
    const std::uint32_t ifd = order.U32(t + 4);
    if (ifd > n || n - ifd < 2)
        return;
    const std::uint32_t count = order.U16(t + ifd);
    if (count > (n - ifd - 2) / 12)
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = t + ifd + 2 + i * 12;
        if (order.U16(e) != TagMpEntry || order.U16(e + 2) != 7)
            continue;
        const std::uint32_t bytes = order.U32(e + 4);
        const std::uint32_t from = bytes <= 4 ? static_cast<std::uint32_t>(e + 8 - t) : order.U32(e + 8);
        const std::uint32_t images = std::min<std::uint32_t>(bytes / MpEntryBytes, MaxMpfImages);
        if (from > n || (n - from) / MpEntryBytes < images)
            return;
        for (std::uint32_t k = 0; k < images; ++k) {
            const std::uint8_t* entry = t + from + k * MpEntryBytes;
            const std::uint32_t size = order.U32(entry + 4);
            const std::uint32_t offset = order.U32(entry + 8);
            if (offset != 0) // the first image, the main one, is at 0
                Note(named, at + offset, size, mainLength, limit);
        }
        return;
    }
}

// Whether the stream at data[offset, offset + length) judges clean. Some cameras write a preview
// whose first byte is not the marker's 0xFF (the rest of its start-of-image marker and the marker
// after it are there): it is judged as the stream it begins.
bool ImageClean(const std::uint8_t* data, const EmbeddedJpeg& image, std::string& problem)
{
    const std::uint8_t* p = data + image.Offset;
    const auto n = static_cast<std::size_t>(image.Length);
    PhotoJudgement verdict;
    if (n >= 3 && p[0] != jpeg::MarkerByte && p[1] == jpeg::SOI && p[2] == jpeg::MarkerByte) {
        std::vector<std::uint8_t> copy(p, p + n);
        copy[0] = jpeg::MarkerByte;
        verdict = JudgePhoto(copy.data(), copy.size());
    } else {
        verdict = JudgePhoto(p, n);
    }
    if (verdict.Verdict == PhotoVerdict::Clean)
        return true;
    problem = "an image the photo names: " +
              (verdict.FirstProblem.empty() ? std::string("does not decode") : verdict.FirstProblem);
    return false;
}

} // namespace

NamedImages NamedImagesOf(const std::uint8_t* data, std::size_t size, std::size_t mainLength, std::uint64_t limit)
{
    NamedImages named;
    if (!data || size < 4 || !jpeg::StartsWithSoi(data, size))
        return named;
    bool exifSeen = false;
    bool mpfSeen = false;
    jpeg::SegmentReader reader(data, size, 2);
    for (;;) {
        jpeg::Segment s;
        if (reader.NextMarker(s) != jpeg::SegmentStatus::Ok || s.Marker == jpeg::SOS || s.Marker == jpeg::EOI ||
            jpeg::IsStandalone(s.Marker) || reader.ReadLength(s) != jpeg::SegmentStatus::Ok)
            break;
        const std::uint8_t* body = data + s.Body();
        const std::size_t n = s.BodySize();
        if (!exifSeen && s.Marker == jpeg::APP1 && n >= 14 && std::memcmp(body, "Exif\0\0", 6) == 0) {
            exifSeen = true;
            const std::uint64_t at = s.Body() + 6;
            if (at < limit)
                for (const EmbeddedJpeg& e : tiff::ExifPreviews(body + 6, n - 6, limit - at))
                    Note(named, at + e.Offset, e.Length, mainLength, limit);
        } else if (!mpfSeen && s.Marker == jpeg::APP0 + 2 && n >= 12 && std::memcmp(body, "MPF\0", 4) == 0) {
            mpfSeen = true;
            ReadMpf(body + 4, n - 4, s.Body() + 4, mainLength, limit, named);
        }
    }
    return named;
}

PhotoFile PhotoFileOf(const std::uint8_t* data, std::size_t size, std::size_t mainLength, std::uint64_t limit)
{
    PhotoFile file;
    file.Length = mainLength;
    const NamedImages named = NamedImagesOf(data, size, mainLength, limit);
    for (const EmbeddedJpeg& image : named.Images) {
        if (image.Offset < mainLength) {
            file.Problem = "an image the photo names overlaps its main image";
            return file;
        }
        if (image.Offset + image.Length > size) {
            file.Problem = "an image the photo names is missing";
            return file;
        }
        if (!ImageClean(data, image, file.Problem))
            return file;
    }
    file.Whole = true;
    if (named.End > mainLength)
        file.Length = static_cast<std::size_t>(named.End);
    return file;
}

} // namespace vellimar
