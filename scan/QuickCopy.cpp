// The quick scan's reads of a deleted file's bytes from the card: its header, its copy in pieces
// and the comparison with a file of the save folder. Only the file's own bytes are read: of its
// last cluster, the sectors its size takes, so that a sector that cannot be read in the unused end
// of that cluster costs nothing. A sector that cannot be read inside the file is left zero in the
// copy and noted, by its place in the file.
#include "formats/Format.h"
#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "scan/QuickScan.h"
#include "scan/SaveSources.h"

#include <algorithm>
#include <cstring>

namespace vellimar {

namespace {

// A restored file is copied in pieces of about this size.
constexpr std::int64_t CopyPieceBytes = 1 << 20;

std::int64_t RoundUp(std::int64_t bytes, std::int64_t unit) { return (bytes + unit - 1) / unit * unit; }

// Bytes of a copy of `size` bytes that are read of its clusters: the file's sectors.
std::int64_t OwnBytes(std::int64_t size, std::int64_t sectorSize) { return RoundUp(size, sectorSize); }

} // namespace

bool QuickScanner::ReadOwnSectors(std::int64_t sector, std::uint8_t* into, std::int64_t bytes,
                                  std::vector<ByteRange>& unread)
{
    // The byte ranges of `into` that the card could not give, left zero.
    unread.clear();
    if (sector < 0)
        return false;
    std::vector<SectorSpan> lost;
    if (volume_.ReadAround(static_cast<std::uint64_t>(sector), into, bytes, &lost))
        return true;
    // A card that is gone gives nothing more: the copy is given up, not filled with zeros.
    if (lost.empty() || volume_.Faults().CardGone())
        return false;
    const auto ss = static_cast<std::uint64_t>(volume_.Geometry.SectorSize);
    const auto start = static_cast<std::uint64_t>(sector);
    for (const SectorSpan& span : lost)
        if (span.First >= start)
            AddByteRange(unread, (span.First - start) * ss,
                         std::min<std::uint64_t>((span.End() - start) * ss, static_cast<std::uint64_t>(bytes)));
    return true;
}

QuickScanner::HeaderCheck QuickScanner::CheckHeader(std::int64_t cluster, std::int64_t size, const Format& format,
                                                    std::vector<std::uint8_t>* head, bool* whole)
{
    // The header test reads the first cluster: a first segment must end inside it. No segment is
    // longer than 65539 bytes with its marker, so a large (exFAT) cluster is read only that far,
    // and a file smaller than its cluster only as far as its own sectors go.
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t headerBytes = std::min<std::int64_t>(
        {g.ClusterBytes(), RoundUp(65540, g.SectorSize), OwnBytes(std::max<std::int64_t>(size, 1), g.SectorSize)});
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(headerBytes));
    std::vector<ByteRange> unread;
    const bool read = ReadOwnSectors(volume_.ClusterToSector(cluster), buffer.data(), headerBytes, unread);
    if (whole)
        *whole = read && unread.empty();
    // Without its first sector nothing tells what the file is.
    if (!read || (!unread.empty() && unread.front().From < static_cast<std::uint64_t>(g.SectorSize)))
        return HeaderCheck::Unreadable;
    const bool starts = format.StartsHere(buffer.data(), buffer.size());
    if (head)
        *head = std::move(buffer);
    return starts ? HeaderCheck::Photo : HeaderCheck::NotAPhoto;
}

// The card's clusters in pieces of about CopyPieceBytes: memory stays bounded whatever size the
// entry records.
class QuickScanner::ClusterPieces final : public PieceSource {
public:
    // `first`, when given, holds the file's first bytes as the card gave them (at most a cluster).
    ClusterPieces(QuickScanner& scan, const ClusterList& clusters, std::int64_t size,
                  const std::vector<std::uint8_t>* first)
        : scan_(scan), clusters_(clusters), clusterBytes_(scan.volume_.Geometry.ClusterBytes()),
          sectorBytes_(scan.volume_.Geometry.SectorSize), size_(size), first_(first),
          piece_(static_cast<std::size_t>(std::max<std::int64_t>(1, CopyPieceBytes / clusterBytes_))),
          buffer_(piece_ * static_cast<std::size_t>(clusterBytes_))
    {
    }
    const std::uint8_t* Piece(std::uint64_t offset, std::size_t most, std::size_t& size) override
    {
        const auto cb = static_cast<std::size_t>(clusterBytes_);
        const auto i = static_cast<std::size_t>(offset / cb);
        if (i >= clusters_.size() || offset % cb != 0)
            return nullptr;
        touched_ = true;
        if (scan_.state_.ScanActive)
            scan_.host_.PumpEvents();
        scan_.AnnounceCopy(clusters_, size_, i);
        const std::size_t n = std::min<std::size_t>({piece_, clusters_.size() - i, (most + cb - 1) / cb});
        const std::size_t want = std::min(most, n * cb); // handed over
        std::size_t done = 0;
        if (i == 0 && first_) {
            done = std::min({want, cb, first_->size()});
            std::memcpy(buffer_.data(), first_->data(), done);
        }
        // The sectors that hold the rest of the piece, along runs of consecutive clusters.
        const auto ss = static_cast<std::size_t>(sectorBytes_);
        while (done < want) {
            const std::size_t k = done / cb;
            std::size_t j = k + 1;
            while (j < n && clusters_[i + j] == clusters_[i + j - 1] + 1)
                ++j;
            const std::size_t runEnd = std::min(want, j * cb);
            const std::size_t bytes = (runEnd - done + ss - 1) / ss * ss;
            const std::int64_t sector =
                scan_.volume_.ClusterToSector(clusters_[i + k]) + static_cast<std::int64_t>((done % cb) / ss);
            std::vector<ByteRange> holes;
            if (!scan_.ReadOwnSectors(sector, buffer_.data() + done, static_cast<std::int64_t>(bytes), holes))
                return nullptr;
            for (const ByteRange& h : holes) {
                const std::uint64_t at = offset + done;
                AddByteRange(unread_, at + h.From, std::min<std::uint64_t>(at + h.To, static_cast<std::uint64_t>(size_)));
            }
            done = runEnd;
        }
        size = want;
        return buffer_.data();
    }
    bool Touched() const { return touched_; }
    const std::vector<ByteRange>& Unread() const { return unread_; }

private:
    QuickScanner& scan_;
    const ClusterList& clusters_;
    std::int64_t clusterBytes_;
    std::int64_t sectorBytes_;
    std::int64_t size_;
    const std::vector<std::uint8_t>* first_;
    std::size_t piece_;
    std::vector<std::uint8_t> buffer_;
    bool touched_ = false; // a piece was asked for
    std::vector<ByteRange> unread_;
};

bool QuickScanner::KeepSameFile(const std::string& name, const ClusterList& clusters, std::int64_t size,
                                const std::vector<std::uint8_t>* first, const Format& format, int orientation,
                                bool& whole)
{
    const std::uint64_t length = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(size),
        static_cast<std::uint64_t>(clusters.size()) * static_cast<std::uint64_t>(volume_.Geometry.ClusterBytes()));
    ClusterPieces source(*this, clusters, size, first);
    const std::optional<std::filesystem::path> same =
        SameFileInFolder(state_.OutputFolder, SafeFileName(name), source, length);
    if (!same) {
        // Read for nothing: the copy announces its clusters to the device again from its start.
        if (source.Touched())
            StartCopyAhead(clusters, size, first != nullptr);
        return false;
    }
    whole = CountKept(*same, length, format, orientation, source.Unread());
    return true;
}

bool QuickScanner::CountKept(const std::filesystem::path& same, std::uint64_t length, const Format& format,
                             int orientation, const std::vector<ByteRange>& unread)
{
    KeptCopy kept(same);
    Bitmap thumbnail;
    const FileJudgement judged = format.JudgeFile(kept, length, &thumbnail);
    state_.WrittenFiles.push_back(same);
    // The file saved before with the same stretches left empty is as partial as a new copy.
    const bool whole = judged.Verdict == FileVerdict::Whole && unread.empty();
    if (whole) {
        state_.RestoredCount += 1;
        if (state_.FormattedCard)
            state_.FromOldFolders += 1;
    } else {
        state_.NotePartial(same, true);
        if (!unread.empty())
            state_.UnreadFiles.push_back({same.filename().u8string(), true, unread});
    }
    std::swap(state_.WorkBitmap, thumbnail);
    if (whole && !judged.HasPicture)
        state_.WorkBitmap.Clear(); // a video: the host's picture of a film
    if (!state_.WorkBitmap.Empty() || (whole && !judged.HasPicture))
        run_.ShowPreview(orientation);
    return whole;
}

QuickScanner::CopyOutcome QuickScanner::CopyClusters(NewFile& file, const ClusterList& clusters, std::int64_t size,
                                                     const std::vector<std::uint8_t>* first,
                                                     std::vector<ByteRange>& unread)
{
    // A stop asked for during the copy lets this file finish; the caller then ends the scan.
    ClusterPieces source(*this, clusters, size, first);
    // The clusters the entry's size takes, or as many as there are.
    const std::uint64_t length = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(size),
        static_cast<std::uint64_t>(clusters.size()) * static_cast<std::uint64_t>(volume_.Geometry.ClusterBytes()));
    const NewFileResult written = file.Write(source, length);
    unread = source.Unread();
    switch (written) {
    case NewFileResult::Written:
        return CopyOutcome::Copied;
    case NewFileResult::WriteFailed:
        return CopyOutcome::WriteFailed;
    case NewFileResult::SourceShort:
    case NewFileResult::Stopped:
        break;
    }
    return CopyOutcome::Unreadable;
}

void QuickScanner::StartCopyAhead(const ClusterList& clusters, std::int64_t size, bool firstRead)
{
    // Announced in halves, as in the deep scan: when less than half of the distance is left.
    const std::int64_t ahead = std::max<std::int64_t>(2, ReadAheadWindow::ClustersIn(volume_.Geometry.ClusterBytes()));
    copyAhead_ = ReadAheadWindow(ahead, ahead / 2, firstRead ? 1 : 0);
    AnnounceCopy(clusters, size, 0);
}

void QuickScanner::AnnounceCopy(const ClusterList& clusters, std::int64_t size, std::size_t next)
{
    const std::int64_t cb = volume_.Geometry.ClusterBytes();
    if (cb <= 0 || size <= 0)
        return;
    const auto limit = std::min<std::int64_t>(static_cast<std::int64_t>(clusters.size()), (size + cb - 1) / cb);
    const std::int64_t from = copyAhead_.DueFrom(static_cast<std::int64_t>(next), limit);
    if (from < 0)
        return;
    std::int64_t to = std::min(limit, from + copyAhead_.Step());
    copyAhead_.AnnouncedTo(to);
    // The last cluster is announced as far as the file's sectors go.
    const std::int64_t tail = OwnBytes(size, volume_.Geometry.SectorSize) - (limit - 1) * cb;
    const bool lastPart = to == limit && tail < cb;
    if (lastPart)
        --to;
    volume_.PrefetchClusters(ClusterList(clusters.begin() + from, clusters.begin() + to));
    if (lastPart)
        volume_.PrefetchClusterStarts({clusters[static_cast<std::size_t>(limit - 1)]}, tail);
}

} // namespace vellimar
