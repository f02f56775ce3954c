// Photos in pieces, in the scans. The fragment search runs only for a photo whose clusters, read
// in order, did not judge clean: a card without fragmented photos scans as it did before.
#include "scan/FragmentScan.h"

#include "formats/jpeg/Exif.h"
#include "formats/jpeg/JpegCodec.h"
#include "formats/jpeg/PhotoJudge.h"
#include "output/NewFile.h"
#include "scan/ScanRun.h"

#include <cmath>


namespace vellimar {

namespace {

// The mean brightness of each cell of a grid laid over the picture (cols x rows cells).
std::vector<double> CellBrightness(const Bitmap& b, int cols, int rows)
{
    std::vector<double> sum(static_cast<std::size_t>(cols * rows), 0), count(sum.size(), 0);
    for (int y = 0; y < b.Height; ++y)
        for (int x = 0; x < b.Width; ++x) {
            const std::uint8_t* px = &b.Rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(b.Width) +
                                             static_cast<std::size_t>(x)) * 3];
            const std::size_t cell = static_cast<std::size_t>(y * rows / b.Height * cols + x * cols / b.Width);
            sum[cell] += 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
            count[cell] += 1;
        }
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] = count[i] > 0 ? sum[i] / count[i] : 0;
    return sum;
}

constexpr int Cols = 8, Rows = 6; // the grid a photo and its thumbnail are compared on
constexpr int MaxThumbnailSide = 512; // a thumbnail decoded at its full size is at most this wide and high

// The thumbnail its camera wrote into the Exif segment at the start of photo[0, size), decoded into
// `thumb` (and where it lies, into `exif`), where it can be compared with the photo's `picture`:
// false without a thumbnail, with one that does not decode, or of another shape (a thumbnail with
// bars).
bool ComparableThumbnail(const std::uint8_t* photo, std::size_t size, const Bitmap& picture, Bitmap& thumb,
                         ExifFacts& exif)
{
    exif = ReadExif(photo, size);
    if (exif.ThumbnailSize == 0 || picture.Width < Cols || picture.Height < Rows)
        return false;
    if (JudgePhoto(photo + exif.ThumbnailAt, exif.ThumbnailSize, &thumb).Verdict != PhotoVerdict::Clean ||
        thumb.Width < Cols || thumb.Height < Rows)
        return false;
    const double shape = double(picture.Width) / picture.Height, thumbShape = double(thumb.Width) / thumb.Height;
    return std::abs(shape - thumbShape) <= 0.05 * shape;
}

// The mean brightness of each of `cols` columns of cells over the picture's rows [0, share * height).
std::vector<double> TopBrightness(const Bitmap& b, int cols, double share)
{
    const int rows = static_cast<int>(share * b.Height);
    std::vector<double> sum(static_cast<std::size_t>(cols), 0), count(sum.size(), 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < b.Width; ++x) {
            const std::uint8_t* px = &b.Rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(b.Width) +
                                             static_cast<std::size_t>(x)) * 3];
            const std::size_t cell = static_cast<std::size_t>(x * cols / b.Width);
            sum[cell] += 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
            count[cell] += 1;
        }
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] = count[i] > 0 ? sum[i] / count[i] : 0;
    return sum;
}

// Whether a joined photo agrees with the thumbnail its camera wrote into its Exif segment: a photo
// joined from a wrong piece can decode cleanly, but from that piece on it shows another picture.
// Compared are the mean brightness of the cells of a grid over both, band by band; a band of cells
// further apart than ThumbnailBandLimit on average disagrees. A photo without a thumbnail to
// compare is not compared. Nor is one whose thumbnail is not its picture: where the rows its own
// first piece gave (`ownRows` of them, a share of the picture; read before any seam, so surely
// its own) are further apart from the thumbnail's than OwnRowsLimit, the thumbnail shows something
// else (a program that changed the photo and kept the camera's thumbnail). A camera's thumbnail
// shows those rows within a few levels.
bool AgreesWithThumbnail(const std::vector<std::uint8_t>& photo, const Bitmap& picture, double ownRows)
{
    constexpr double ThumbnailBandLimit = 40;
    constexpr double OwnRowsLimit = 20;
    Bitmap thumb;
    ExifFacts exif;
    if (!ComparableThumbnail(photo.data(), photo.size(), picture, thumb, exif))
        return true;
    // The own rows are a thin strip: they are compared with the thumbnail at its full size where
    // that is small (a camera's is 160 x 120; its reduced decode above bounds what this one holds).
    Bitmap full;
    const Bitmap* rows = &thumb;
    if (thumb.Width <= MaxThumbnailSide / 8 && thumb.Height <= MaxThumbnailSide / 8) {
        JpegCodec codec;
        if (codec.DecodeMemory(photo.data() + exif.ThumbnailAt, exif.ThumbnailSize, full) &&
            full.Width >= thumb.Width && full.Height >= thumb.Height)
            rows = &full;
    }
    // At least two of the thumbnail's rows to compare, else the bands alone judge.
    if (ownRows * rows->Height >= 2 && ownRows * picture.Height >= 2) {
        const std::vector<double> a = TopBrightness(picture, Cols, ownRows), b = TopBrightness(*rows, Cols, ownRows);
        double own = 0;
        for (int c = 0; c < Cols; ++c)
            own += std::abs(a[static_cast<std::size_t>(c)] - b[static_cast<std::size_t>(c)]);
        if (own / Cols > OwnRowsLimit)
            return true;
    }
    const std::vector<double> a = CellBrightness(picture, Cols, Rows), b = CellBrightness(thumb, Cols, Rows);
    for (int r = 0; r < Rows; ++r) {
        double band = 0;
        for (int c = 0; c < Cols; ++c)
            band += std::abs(a[static_cast<std::size_t>(r * Cols + c)] - b[static_cast<std::size_t>(r * Cols + c)]);
        if (band / Cols > ThumbnailBandLimit)
            return false;
    }
    return true;
}

JoinNote JoinEndNote(fragments::JoinEnd end)
{
    switch (end) {
    case fragments::JoinEnd::Whole: return JoinNote::Joined;
    case fragments::JoinEnd::NoHeader: return JoinNote::NoHeader;
    case fragments::JoinEnd::NoSeam: return JoinNote::NoSeam;
    case fragments::JoinEnd::Bound: return JoinNote::Bound;
    case fragments::JoinEnd::Stopped: return JoinNote::Stopped;
    case fragments::JoinEnd::ReadFailed: return JoinNote::ReadFailed;
    case fragments::JoinEnd::Rejected: return JoinNote::Rejected;
    }
    return JoinNote::NoSeam;
}

} // namespace

VolumeClusters::VolumeClusters(Volume& volume, const ClusterClaims* claims)
    : volume_(volume), claims_(claims)
{
    clusterBytes_ = static_cast<std::size_t>(std::max<std::int64_t>(volume.Geometry.ClusterBytes(), 0));
    last_ = volume.LastClusterOnMedium();
}

bool VolumeClusters::IsCandidate(std::int64_t cluster) const
{
    // A cluster with a sector the card failed holds bytes nobody knows: it continues no photo, and
    // is not a read to try.
    return volume_.IsClusterFree(cluster) && !(claims_ && claims_->Taken(cluster)) &&
           !volume_.ClusterHoldsBadSector(cluster);
}

bool VolumeClusters::Read(const ClusterList& clusters, std::uint8_t* out)
{
    // A read that fails is narrowed, so that the clusters at fault are known and not read again.
    return volume_.ReadClustersAround(clusters, out);
}

bool VolumeClusters::ReadPart(std::uint32_t cluster, std::size_t count, std::uint8_t* out)
{
    const std::int64_t sector = volume_.ClusterToSector(cluster);
    if (sector < 0 || count > clusterBytes_)
        return false;
    return volume_.ReadAround(static_cast<std::uint64_t>(sector), out, static_cast<std::int64_t>(count));
}

void ScanRun::StartClaims()
{
    // A boot sector may claim far more clusters than the card holds: only those on it can be claimed.
    claims.Reset(volume.LastClusterOnMedium());
    namedClusters.clear();
}

void ScanRun::NameCluster(std::uint32_t cluster)
{
    if (namedClusters.size() < MaxNamedClusters)
        namedClusters.push_back(cluster);
}

bool ScanRun::JoinPieces(std::int64_t first, std::int64_t size, std::int64_t maxBytes,
                         std::vector<std::uint8_t>& bytes, ClusterList& clusters, Bitmap* thumbnail,
                         const std::uint8_t* start, std::size_t startSize)
{
    lastJoin = {JoinNote::NoHeader, 0, 0, 0};
    if (first < 2 || first > volume.Geometry.ClusterCount)
        return false;
    fragments::JoinRequest request;
    request.First = static_cast<std::uint32_t>(first);
    request.Size = size;
    request.MaxBytes = maxBytes;
    request.Named = &namedClusters;
    int calls = 0;
    request.KeepGoing = [&] {
        if (++calls % 64 == 0)
            host.PumpEvents();
        return state.ScanActive;
    };
    // The pieces count only when the codec, too, decodes them cleanly to their end, previews and all,
    // into the picture the camera's own thumbnail shows; a join that does not is undone.
    Bitmap own;
    Bitmap* picture = thumbnail ? thumbnail : &own;
    // Without the entry's size, the thumbnail is what checks a join to a seam far before a break.
    Bitmap startThumb;
    ExifFacts startExif;
    request.EndChecked = size < 0 && start && ComparableThumbnail(start, startSize, *picture, startThumb, startExif);
    request.Accept = [&](const std::vector<std::uint8_t>& photo, const fragments::JoinFacts& facts) {
        const PhotoJudgement verdict = JudgePhoto(photo.data(), photo.size(), picture);
        return verdict.Verdict == PhotoVerdict::Clean && PreviewsFillRest(photo.data(), photo.size(), verdict.Length) &&
               AgreesWithThumbnail(photo, *picture, facts.OwnRows);
    };
    VolumeClusters source(volume, &claims);
    fragments::Joined joined = fragments::JoinPhoto(source, request);
    lastJoin.Pieces = joined.Pieces;
    lastJoin.Walks = joined.SeamWalks;
    lastJoin.Joins = joined.Joins;
    lastJoin.End = JoinEndNote(joined.End);
    if (!joined.Whole)
        return false;
    bytes = std::move(joined.Bytes);
    clusters = std::move(joined.Clusters);
    claims.Take(clusters);
    return true;
}

bool ScanRun::ReplaceContents(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes,
                              const std::optional<Timestamp>& time)
{
    // The copy was made by this run: the joined bytes take its place whole, or it stays as it was.
    return ReplaceFileContents(file, bytes.data(), bytes.size(), time);
}

} // namespace vellimar
