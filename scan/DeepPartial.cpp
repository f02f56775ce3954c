// The deep scan's photos that do not decode to their end: how much of one is its own as read,
// whether it is saved re-encoded or as read, where the search goes on after it, and the
// thumbnails inside its header that are not photos of their own.
#include "formats/JudgeBudget.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/jpeg/PhotoExtent.h"
#include "formats/jpeg/PhotoJudge.h"
#include "scan/DeepScan.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace vellimar {

// A photo never checked (too large, too many scans) is kept as read; so is one too large to decode
// at full size, or whose re-encode would be more than MaxReencodeGrowth times its bytes as read.
// The decoded picture is the preview, shrunk: its room in the judging budget ends here.
DeepScanner::PartialSave DeepScanner::ReencodePartial(const ReadPhoto& photo, std::size_t judged,
                                                      const PhotoJudgement& verdict, std::vector<std::uint8_t>& encoded)
{
    using namespace deepscan;
    state_.WorkBitmap.Clear();
    if (verdict.NotChecked)
        return PartialSave::AsRead;
    // The least the codec writes for a picture of that size (its default tables: 6 bits for each
    // luminance block at its plainest, 4 for each pair of chrominance blocks of 4:2:0, so 4 bytes
    // for each 16 x 16 pixels) already past the bound: not decoded at all.
    const std::size_t bound = MaxReencodeGrowth * std::max<std::size_t>(AsReadBytes(photo, judged, verdict), 1);
    if (std::uint64_t(std::max(verdict.Width, 0)) * std::uint64_t(std::max(verdict.Height, 0)) / 64 > bound)
        return PartialSave::AsRead;
    JudgeRoom picture;
    JpegCodec& codec = state_.JpegCodec;
    if (!codec.DecodeMemory(photo.Bytes, judged, state_.WorkBitmap, nullptr, &picture) || state_.WorkBitmap.Empty())
        return codec.TooLarge() ? PartialSave::AsRead : PartialSave::NotAPhoto;
    const bool encodedOk = codec.Encode(state_.WorkBitmap, encoded, bound);
    state_.WorkBitmap = ShrinkBitmap(state_.WorkBitmap, PreviewSide);
    if (!encodedOk)
        return codec.TooLarge() ? PartialSave::AsRead : PartialSave::EncodeFailed;
    return PartialSave::Reencoded;
}

// What of a photo that is not clean is its own as read: through its end where its structure ends;
// else what decoded soundly (all it was judged over where it was never checked), its header
// segments at least, less the zeros it ends in: the codec decodes zeros without a complaint, and
// a header before free clusters of zeros would take them all as its own.
std::size_t DeepScanner::AsReadBytes(const ReadPhoto& photo, std::size_t judged, const PhotoJudgement& verdict)
{
    if (photo.Walk.Status == JpegWalkStatus::End)
        return judged;
    const std::size_t header = std::min(judged, photo.Walk.SegmentsEnd);
    std::size_t own = verdict.NotChecked ? judged : std::min(judged, std::max(verdict.SoundBytes, header));
    while (own > header && photo.Bytes[own - 1] == 0)
        --own;
    return own;
}

// The end of a clean photo together with the previews a camera appends after its end-of-image
// marker (further whole JPEG streams right after it, and the images its Exif or MPF index names
// past it): they are parts of the photo's file, not photos of their own.
std::size_t DeepScanner::ExtentWithPreviews(const ReadPhoto& photo, std::size_t length)
{
    const std::uint64_t named = NamedImagesOf(photo.Bytes, photo.Size, length, deepscan::PhotoBytes).End;
    std::size_t extent = named > length && named <= photo.Size ? static_cast<std::size_t>(named) : length;
    for (int k = 0; k < 4; ++k) {
        const std::size_t left = photo.Size - extent;
        const std::uint8_t* p = photo.Bytes + extent;
        if (left < 4 || !jpeg::StartsStream(p, left))
            break;
        const JpegWalk preview = WalkJpeg(p, left);
        if (preview.Status != JpegWalkStatus::End)
            break;
        extent += preview.Length;
    }
    return extent;
}

// Where the search goes on after a partial photo: at the cluster where its data stopped being
// sound (a little before where the decoder complained, which reads a few bytes ahead), and never
// inside the photo's header segments.
std::int64_t DeepScanner::ResumeAfterPartial(const ReadPhoto& photo, const PhotoJudgement& verdict,
                                             std::int64_t clusterBytes)
{
    constexpr std::size_t ReadAhead = 1024;
    const auto cb = static_cast<std::size_t>(clusterBytes);
    const ClusterList& clusters = *photo.Clusters;
    const std::size_t sound = verdict.SoundBytes > ReadAhead ? verdict.SoundBytes - ReadAhead : 0;
    std::size_t index = std::max<std::size_t>(1, sound / cb);
    if (photo.Walk.SegmentsEnd > 0)
        index = std::max(index, (photo.Walk.SegmentsEnd - 1) / cb + 1);
    if (index < clusters.size())
        return clusters[index];
    return static_cast<std::int64_t>(clusters.back()) + 1;
}

// A photo that could not be decoded still has a header: a JPEG stream that lies whole inside one
// of its segments and starts at a cluster (an Exif thumbnail) is noted, so that it is not taken
// as a photo of its own.
void DeepScanner::NoteEmbeddedThumbnails(const ReadPhoto& photo, std::set<std::int64_t>& embedded)
{
    const std::size_t cb = static_cast<std::size_t>(volume_.Geometry.ClusterBytes());
    const ClusterList& clusters = *photo.Clusters;
    const std::size_t end = std::min(photo.Walk.SegmentsEnd, photo.Size);
    for (std::size_t o = cb; o < end && o / cb < clusters.size(); o += cb) {
        if (!IsJpegHeader(photo.Bytes, end, o, cb))
            continue;
        if (WalkJpeg(photo.Bytes + o, end - o).Status == JpegWalkStatus::End)
            embedded.insert(clusters[o / cb]);
    }
}

} // namespace vellimar