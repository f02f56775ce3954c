/*
 * Turns byte offsets in a file into reads of the clusters it lies in. The cluster list grows on
 * demand: Read and Available first call MapUpTo, which extends it from the volume's free clusters,
 * and then work with whatever was mapped. Read goes through ReadRun to ReadClustersHeld, which
 * takes each cluster from held memory or from the card and reports how many leading bytes are
 * good, so a fault becomes a short read. Hold and AnnounceAhead alter later reads, so they have to
 * be called before the reads they are meant for.
 */
#include "scan/CardSource.h"

#include <algorithm>
#include <cstring>

namespace vellimar {

namespace {

// Free clusters asked of the table at a time while a file is mapped.
constexpr std::int64_t MapStep = 4096;

} // namespace

CardSource::CardSource(Volume& volume, const ClusterClaims* claims, ClusterList clusters, bool extend,
                       std::uint64_t maxBytes)
    : volume_(volume), claims_(claims), clusters_(std::move(clusters)), extend_(extend),
      clusterBytes_(static_cast<std::size_t>(std::max<std::int64_t>(volume.Geometry.ClusterBytes(), 0)))
{
    // Rounded up, so a last, partly used cluster counts. A cluster size of 0 gives a limit of 0,
    // which empties the list below and makes reads return nothing.
    maxClusters_ = clusterBytes_ > 0 ? (maxBytes + clusterBytes_ - 1) / clusterBytes_ : 0;
    // As the scans announce, topped up when less than half is left, but a whole ReadAheadBytes at a time.
    const std::int64_t ahead =
        std::max<std::int64_t>(2, ReadAheadWindow::ClustersIn(static_cast<std::int64_t>(clusterBytes_)));
    ahead_ = ReadAheadWindow(ahead, ahead);
    CutAtMediumEnd(volume_, clusters_);
    if (clusters_.size() > maxClusters_)
        clusters_.resize(static_cast<std::size_t>(maxClusters_));
}

// Drops everything from the first cluster beyond the medium, even a later one that lies within it,
// so what remains is an unbroken start of the list. MapUpTo also takes a true result as the sign
// that no further clusters are worth asking for.
bool CutAtMediumEnd(const Volume& volume, ClusterList& clusters)
{
    const auto beyond = std::find_if(clusters.begin(), clusters.end(), [&](std::uint32_t c) {
        return volume.ClusterToSector(c) >= volume.Geometry.TotalSectors;
    });
    if (beyond == clusters.end())
        return false;
    clusters.erase(beyond, clusters.end());
    return true;
}

bool CardSource::MapUpTo(std::uint64_t bytes)
{
    if (clusterBytes_ == 0 || clusters_.empty())
        return false;
    // Rounds up to whole clusters: with clusters of 32768 bytes, 100000 bytes need 4.
    const std::uint64_t need = std::min<std::uint64_t>((bytes + clusterBytes_ - 1) / clusterBytes_, maxClusters_);
    if (lastAsked_ < 0)
        lastAsked_ = clusters_.back();
    // Claimed clusters are passed over, so one batch may add fewer than were wanted; the loop asks
    // again until the need is met or the table runs out.
    while (clusters_.size() < need && extend_ && !exhausted_) {
        const std::int64_t want = static_cast<std::int64_t>(std::min<std::uint64_t>(need - clusters_.size(), MapStep));
        ClusterList more = volume_.FreeClustersFrom(lastAsked_ + 1, want);
        // The cut shortens the batch itself, so the clusters before the medium's end are still
        // added below.
        if (more.empty() || CutAtMediumEnd(volume_, more))
            exhausted_ = true;
        for (std::uint32_t c : more) {
            // Moves on for claimed clusters too; otherwise the next request would return the same
            // ones again.
            lastAsked_ = c;
            // A cluster another file of the run was given is passed over.
            if (!claims_ || !claims_->Taken(c))
                clusters_.push_back(c);
        }
    }
    return clusters_.size() >= need;
}

// Counts mapped clusters without reading them, so a later Read can still come up short at a bad
// sector.
std::uint64_t CardSource::Available(std::uint64_t upTo)
{
    MapUpTo(upTo);
    return std::min<std::uint64_t>(upTo, std::uint64_t{clusters_.size()} * clusterBytes_);
}

// Splits a read at cluster borders. With clusters of 4096 bytes, 10000 bytes from offset 1000 come
// as 3096 through the cache, one whole cluster of 4096 directly, and 2808 through the cache again.
std::size_t CardSource::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    if (clusterBytes_ == 0 || size == 0)
        return 0;
    MapUpTo(offset + size);
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / clusterBytes_;
        const std::size_t within = static_cast<std::size_t>(at % clusterBytes_);
        // The mapping ends here, so the caller gets a short count.
        if (index >= clusters_.size())
            break;
        const std::size_t left = size - done;
        if (within == 0 && left >= clusterBytes_) {
            // Whole clusters straight into the caller's buffer, the next ones announced.
            const std::size_t count = std::min<std::size_t>(left / clusterBytes_, clusters_.size() - index);
            Announce(static_cast<std::size_t>(index) + count);
            std::size_t readable = 0;
            if (!ReadRun(static_cast<std::size_t>(index), count, out + done, readable)) {
                done += readable; // the bytes end where the card could not give them
                break;
            }
            done += count * clusterBytes_;
            continue;
        }
        if (cachedIndex_ != static_cast<std::int64_t>(index)) {
            cache_.resize(clusterBytes_);
            // The cache is about to be overwritten; if the read fails, the old index must not
            // vouch for its contents.
            cachedIndex_ = -1;
            std::size_t readable = 0;
            if (!ReadRun(static_cast<std::size_t>(index), 1, cache_.data(), readable)) {
                // The good bytes count from the cluster's start: with 1536 readable and a start at
                // 1000, 536 can be given. The comparison also keeps the unsigned subtraction from
                // wrapping.
                if (readable > within)
                    std::memcpy(out + done, cache_.data() + within, std::min(left, readable - within));
                done += readable > within ? std::min(left, readable - within) : 0;
                break;
            }
            cachedIndex_ = static_cast<std::int64_t>(index);
        }
        const std::size_t n = std::min(left, clusterBytes_ - within);
        std::memcpy(out + done, cache_.data() + within, n);
        done += n;
    }
    return done;
}

// The range must lie within clusters_, as no check is made here; Read limits its count to what is
// mapped.
bool CardSource::ReadRun(std::size_t index, std::size_t count, std::uint8_t* out, std::size_t& readable)
{
    return ReadClustersHeld(volume_, clusters_.data() + index, count, out, held_, &readable);
}

bool ReadClustersHeld(Volume& volume, const std::uint32_t* clusters, std::size_t count, std::uint8_t* out,
                      const HeldClusters& held, std::size_t* readable)
{
    const auto clusterBytes = static_cast<std::size_t>(volume.Geometry.ClusterBytes());
    const auto fail = [&](std::size_t bytes) {
        if (readable)
            *readable = bytes;
        return false;
    };
    std::size_t k = 0;
    while (k < count) {
        // Held clusters straight from memory, the others read from the card in runs.
        std::size_t j = k;
        const bool isHeld = held.Holds(clusters[k]);
        // Extends the run while the clusters are alike, all held or all not held, so that each run
        // is served in one way.
        while (j < count && held.Holds(clusters[j]) == isHeld)
            ++j;
        std::uint8_t* to = out + k * clusterBytes;
        if (isHeld) {
            for (std::size_t m = k; m < j; ++m) {
                // Where the card failed, what is held is not its bytes: the cluster's bytes end there.
                const auto good = static_cast<std::size_t>(volume.BytesBeforeBad(
                    static_cast<std::uint64_t>(volume.ClusterToSector(clusters[m])), static_cast<std::int64_t>(clusterBytes)));
                std::uint8_t* into = to + (m - k) * clusterBytes;
                std::memcpy(into, held.Bytes + static_cast<std::size_t>(clusters[m] - held.First) * clusterBytes, good);
                // The sector to ask again is the one where the good bytes stop: 1536 good bytes
                // with 512-byte sectors point to the cluster's fourth sector.
                if (good < clusterBytes) {
                    // A file's bytes end there: the sector is asked again on the last pass.
                    volume.Faults().MarkWanted(static_cast<std::uint64_t>(volume.ClusterToSector(clusters[m])) +
                                                   good / static_cast<std::size_t>(volume.Geometry.SectorSize),
                                               1);
                    std::memset(into + good, 0, clusterBytes - good);
                    // Here m indexes the whole request, so the count runs from the start of `out`,
                    // not of this run.
                    return fail(m * clusterBytes + good);
                }
            }
        } else {
            // A run that fails is narrowed: the sectors at fault are known from then on, and not
            // asked again.
            std::int64_t got = 0;
            // `got` counts from the start of this run, so the bytes of the k clusters before it
            // are added.
            if (!volume.ReadClustersAround(ClusterList(clusters + k, clusters + j), to, &got))
                return fail(k * clusterBytes + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        }
        k = j;
    }
    if (readable)
        *readable = count * clusterBytes;
    return true;
}

// `from` is the index just after the clusters about to be read. Until AnnounceAhead sets a limit
// it is 0, so the range comes out empty and nothing is announced.
void CardSource::Announce(std::size_t from)
{
    const auto limit = static_cast<std::int64_t>(announceLimit_);
    const std::int64_t start = ahead_.DueFrom(static_cast<std::int64_t>(from), limit);
    if (start < 0)
        return;
    // Stops at the mapped clusters as well, since announcing does not map new ones. With the check
    // below, this keeps the iterators inside the list.
    const std::int64_t end = std::min({static_cast<std::int64_t>(clusters_.size()), start + ahead_.Step(), limit});
    if (end <= start)
        return;
    // The clusters are in ascending order: those the scan announced come first.
    const auto first = std::lower_bound(clusters_.begin() + start, clusters_.begin() + end,
                                        static_cast<std::uint32_t>(std::max<std::int64_t>(announcedBelow_, 0)));
    volume_.PrefetchClusters(ClusterList(first, clusters_.begin() + end));
    // Records the whole range, including clusters left out as already announced: for 10, 11, 40,
    // 41 and a bound of 40, just 40 and 41 are sent, yet all four count as done.
    ahead_.AnnouncedTo(end);
}

// Maps nothing itself, so the list is shorter than `length` needs if reads have not gone that far,
// and empty for a length of 0. TakeDeepFile claims these clusters and resumes its search after the
// last one.
ClusterList CardSource::ClustersFor(std::uint64_t length) const
{
    if (clusterBytes_ == 0)
        return {};
    const std::uint64_t count = std::min<std::uint64_t>((length + clusterBytes_ - 1) / clusterBytes_, clusters_.size());
    return ClusterList(clusters_.begin(), clusters_.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace vellimar
