// How far the scans keep the device reading ahead of where they read: the clusters of about
// ReadAheadBytes after the one read next are announced to it (Volume::PrefetchClusters), so that
// the card goes on reading while a photo is judged and saved. The announcement is topped up when
// less than half of it is left, so that the device is told in a few large pieces rather than a
// cluster at a time. The deep scan's free clusters, a copy's clusters and a carved file's
// (CardSource) are announced so.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vellimar {

constexpr std::int64_t ReadAheadBytes = std::int64_t{64} * 1024 * 1024;

// Positions announced in ascending order (cluster numbers, or indexes into a file's clusters).
class ReadAheadWindow {
public:
    // Clusters of `clusterBytes` in ReadAheadBytes (0 for clusters of no size).
    static std::int64_t ClustersIn(std::int64_t clusterBytes)
    {
        return clusterBytes > 0 ? ReadAheadBytes / clusterBytes : 0;
    }

    ReadAheadWindow() = default;
    // `ahead` positions are kept announced after the one read next, `step` of them announced at a
    // time; those below `announcedTo` are announced already.
    ReadAheadWindow(std::int64_t ahead, std::int64_t step, std::int64_t announcedTo = 0)
        : ahead_(ahead), step_(step), announcedTo_(announcedTo)
    {
    }

    // Where the next announcement starts before position `next` is read, when one is due: less
    // than half of `ahead` is announced after `next`, and not everything below `limit` is. -1 when
    // none is due.
    std::int64_t DueFrom(std::int64_t next, std::int64_t limit) const
    {
        if (announcedTo_ >= limit || announcedTo_ - next >= ahead_ / 2)
            return -1;
        return std::max(announcedTo_, next);
    }
    std::int64_t Step() const { return step_; }
    // The positions below `to` are announced.
    void AnnouncedTo(std::int64_t to) { announcedTo_ = to; }
    std::int64_t AnnouncedTo() const { return announcedTo_; }

private:
    std::int64_t ahead_ = 0;
    std::int64_t step_ = 0;
    std::int64_t announcedTo_ = 0;
};

} // namespace vellimar
