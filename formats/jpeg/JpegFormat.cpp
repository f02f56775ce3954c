#include "formats/jpeg/JpegFormat.h"

#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/jpeg/PhotoExtent.h"
#include "formats/jpeg/PhotoJudge.h"

#include <algorithm>

namespace vellimar {

namespace {

// The longest photo read into memory to be walked and judged.
constexpr std::uint64_t MaxPhotoBytes = std::uint64_t{64} << 20;

// Whether the bytes of `file` after its main image (from `length` to its `size`) are whole
// previews as a camera appends them. More than 16 MiB after the main image is no camera's
// previews (and each of the copies a quick scan judges at once would hold it).
bool RestIsPreviews(ByteSource& file, std::size_t length, std::uint64_t size)
{
    constexpr std::size_t MaxPreviewBytes = 16 << 20;
    if (length > size)
        return false;
    const std::uint64_t rest = size - length;
    if (rest == 0)
        return true;
    if (rest > MaxPreviewBytes)
        return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rest));
    return file.ReadExact(length, bytes.data(), bytes.size()) && PreviewsFillRest(bytes.data(), bytes.size(), 0);
}

// Whether the bytes of `file` after its main image are the images its Exif or MPF index names
// there (with the gaps a camera leaves between them), each whole, to the file's `size`.
bool RestIsNamedImages(ByteSource& file, std::size_t length, std::uint64_t size)
{
    if (length >= size || size > MaxPhotoBytes)
        return false;
    // The segments that name them come first: the file is read whole only where they name its end.
    constexpr std::size_t HeadBytes = 256 * 1024;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, HeadBytes)));
    head.resize(file.Read(0, head.data(), head.size()));
    if (NamedImagesOf(head.data(), head.size(), length, size).End != size)
        return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!file.ReadExact(0, bytes.data(), bytes.size()))
        return false;
    const PhotoFile whole = PhotoFileOf(bytes.data(), bytes.size(), length, size);
    return whole.Whole && whole.Length == size;
}

// The end of the photo whose main image ends at `length` in `bytes` (read from `source`): past it
// through the images the photo names there, where those can be read within `bound` and are whole.
std::uint64_t NamedEnd(ByteSource& source, std::vector<std::uint8_t>& bytes, std::size_t length, std::uint64_t bound)
{
    const NamedImages named = NamedImagesOf(bytes.data(), bytes.size(), length, bound);
    if (named.End <= length)
        return length;
    if (named.End > bytes.size()) {
        const std::size_t have = bytes.size();
        bytes.resize(static_cast<std::size_t>(named.End));
        bytes.resize(have + source.Read(have, bytes.data() + have, bytes.size() - have));
    }
    const PhotoFile whole = PhotoFileOf(bytes.data(), bytes.size(), length, bound);
    return whole.Length;
}

class Jpeg final : public Format {
public:
    FileKind Kind() const override { return FileKind::Jpeg; }
    const char* Name() const override { return "JPEG"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override
    {
        return IsJpegHeader(data, size, 0, size);
    }

    // A photo's first segment ends inside the cluster it starts: a camera writes a photo's header
    // whole, and the test at every cluster of a card then passes less often on chance bytes.
    bool StartsInCluster(const std::uint8_t* data, std::size_t size, std::size_t clusterBytes) const override
    {
        return IsJpegHeader(data, size, 0, clusterBytes);
    }

    bool MayStartWith(const std::uint8_t* head, std::size_t size) const override { return MayBeJpegHeader(head, size); }

    FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const override
    {
        // The marker walk needs the bytes in one run: read in growing pieces until it ends.
        FileExtent extent;
        extent.Extension = "jpg";
        const std::uint64_t bound = std::min(limit, MaxPhotoBytes);
        std::vector<std::uint8_t> bytes;
        JpegWalk walk;
        std::size_t piece = 256 * 1024;
        for (;;) {
            const std::size_t have = bytes.size();
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bound - have));
            bytes.resize(have + want);
            bytes.resize(have + source.Read(have, bytes.data() + have, want));
            walk = WalkJpeg(bytes.data(), bytes.size());
            if (walk.Status != JpegWalkStatus::NeedMore || bytes.size() == have || bytes.size() >= bound)
                break;
            piece = bytes.size();
        }
        switch (walk.Status) {
        case JpegWalkStatus::End:
            extent.Verdict = FileVerdict::Whole;
            extent.Length = limitIsSize ? std::max<std::uint64_t>(walk.Length, bytes.size())
                                        : NamedEnd(source, bytes, walk.Length, bound);
            break;
        case JpegWalkStatus::NeedMore:
            extent.Verdict = FileVerdict::Partial;
            extent.Length = bytes.size();
            extent.Problem = "the photo's end was not found";
            break;
        case JpegWalkStatus::Broken:
            extent.Verdict = walk.Length == 0 ? FileVerdict::NotThisKind : FileVerdict::Partial;
            extent.Length = limitIsSize ? bytes.size() : walk.Length;
            extent.Problem = "the photo's structure breaks";
            break;
        }
        return extent;
    }

    FileJudgement Judge(ByteSource& source, std::uint64_t length, Bitmap* thumbnail) const override
    {
        FileJudgement j;
        j.Extension = "jpg";
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, MaxPhotoBytes)));
        bytes.resize(source.Read(0, bytes.data(), bytes.size()));
        const PhotoJudgement verdict = JudgePhoto(bytes.data(), bytes.size(), thumbnail);
        j.Verdict = verdict.Verdict == PhotoVerdict::Clean     ? FileVerdict::Whole
                    : verdict.Verdict == PhotoVerdict::Partial ? FileVerdict::Partial
                                                               : FileVerdict::NotThisKind;
        // A clean verdict covers just the bytes that were read, so it drops to Partial when the
        // length asked for goes beyond them.
        if (bytes.size() < length && j.Verdict == FileVerdict::Whole) {
            j.Verdict = FileVerdict::Partial;
            j.Problem = "too long to judge";
        } else {
            j.Problem = verdict.FirstProblem;
        }
        j.HasPicture = j.Verdict != FileVerdict::NotThisKind;
        return j;
    }

    FileJudgement JudgeFile(ByteSource& source, std::uint64_t size, Bitmap* thumbnail) const override
    {
        FileJudgement j;
        j.Extension = "jpg";
        const PhotoJudgement verdict = JudgePhotoFrom(source, thumbnail);
        j.Verdict = verdict.Verdict == PhotoVerdict::Clean     ? FileVerdict::Whole
                    : verdict.Verdict == PhotoVerdict::Partial ? FileVerdict::Partial
                                                               : FileVerdict::NotThisKind;
        j.Problem = verdict.FirstProblem;
        if (j.Verdict == FileVerdict::Whole && !RestIsPreviews(source, verdict.Length, size) &&
            !RestIsNamedImages(source, verdict.Length, size)) {
            j.Verdict = FileVerdict::Partial;
            j.Problem = "more after the photo than its previews";
        }
        j.HasPicture = j.Verdict != FileVerdict::NotThisKind;
        return j;
    }

    bool Joinable() const override { return true; }

    const std::vector<std::string>& Extensions() const override
    {
        static const std::vector<std::string> list = {"jpg", "jpeg", "jpe"};
        return list;
    }
};

} // namespace

const Format& JpegFormat()
{
    static const Jpeg format;
    return format;
}

std::uint64_t PreviewPixels(ByteSource& source, const EmbeddedJpeg& at)
{
    // The frame header lies among the first segments: a few tens of KiB at most (Exif, tables).
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(at.Length, 128 * 1024)));
    head.resize(source.Read(at.Offset, head.data(), head.size()));
    const std::uint8_t* b = head.data();
    const std::size_t n = head.size();
    if (n < 4 || !jpeg::StartsWithSoi(b, n))
        return 0;
    jpeg::SegmentReader reader(b, n, 2);
    for (;;) {
        jpeg::Segment s;
        if (reader.NextMarker(s) != jpeg::SegmentStatus::Ok)
            return 0;
        // A frame header cut off by the bytes read still tells the picture's size.
        const jpeg::SegmentStatus length = reader.ReadLength(s);
        if (s.Length < 2)
            return 0;
        const std::uint8_t m = s.Marker;
        if (m == jpeg::SOF0 || m == jpeg::SOF1 || m == jpeg::SOF2) {
            const std::size_t p = s.At;
            if (p + 2 + 8 > n || b[p + 4] != 8)
                return 0;
            const std::uint64_t height = (std::uint64_t{b[p + 5]} << 8) | b[p + 6];
            const std::uint64_t width = (std::uint64_t{b[p + 7]} << 8) | b[p + 8];
            return width * height;
        }
        if (jpeg::IsSof(m) || m == jpeg::SOS || m == jpeg::EOI)
            return 0; // lossless or arithmetic frames, or data before any frame
        if (length != jpeg::SegmentStatus::Ok)
            return 0;
    }
}

bool LargestPreview(ByteSource& source, const std::vector<EmbeddedJpeg>& candidates, EmbeddedJpeg& largest)
{
    std::uint64_t best = 0;
    for (const EmbeddedJpeg& c : candidates) {
        const std::uint64_t pixels = PreviewPixels(source, c);
        // Equal pixel counts go to the longer stream, and a full tie keeps the earlier candidate.
        // Zero never wins, so `largest` stays untouched when the result is false.
        if (pixels > best || (pixels == best && pixels > 0 && c.Length > largest.Length)) {
            best = pixels;
            largest = c;
        }
    }
    return best > 0;
}

bool PreviewClean(ByteSource& source, const EmbeddedJpeg& at, Bitmap* thumbnail, std::string& problem)
{
    // Checked before the allocation below, since the length sizes the buffer.
    if (at.Length > MaxPhotoBytes) {
        problem = "preview too long";
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(at.Length));
    if (!source.ReadExact(at.Offset, bytes.data(), bytes.size())) {
        problem = "preview outside the file";
        return false;
    }
    const PhotoJudgement verdict = JudgePhoto(bytes.data(), bytes.size(), thumbnail);
    // Only Clean passes; a partial preview is refused too, and `problem` is written only on
    // refusal.
    if (verdict.Verdict == PhotoVerdict::Clean)
        return true;
    problem = "preview: " + (verdict.FirstProblem.empty() ? std::string("does not decode") : verdict.FirstProblem);
    return false;
}

} // namespace vellimar
