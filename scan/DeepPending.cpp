// The deep scan's photos judged on workers while the search goes on: their verdicts taken in the
// order the photos were found, and the search sent back to a photo that was not clean as taken.
#include "scan/DeepScan.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace vellimar {

bool DeepScanner::PendingClaims(std::int64_t cluster) const
{
    if (cluster < 0)
        return false;
    for (const PendingPhoto& p : pending_) {
        const ClusterList& clusters = p.Work->Clusters; // in ascending order
        const auto end = clusters.begin() + static_cast<std::ptrdiff_t>(p.ClaimedClusters);
        if (std::binary_search(clusters.begin(), end, static_cast<std::uint32_t>(cluster)))
            return true;
    }
    return false;
}

namespace {

template <typename Photos>
void GiveUp(Photos& photos) noexcept
{
    for (auto& p : photos)
        p.Work->Dropped.store(true, std::memory_order_relaxed);
    for (auto& p : photos)
        if (p.Verdict.valid())
            p.Verdict.wait(); // a worker that had begun it has let its bytes go
}

} // namespace

void DeepScanner::DropPending() noexcept
{
    GiveUp(pending_);
    GiveUp(kept_);
    pendingRing_.GiveBackNewest(pending_.size() + kept_.size());
    pending_.clear();
    kept_.clear();
}

void DeepScanner::DropKept() noexcept
{
    GiveUp(kept_);
    pendingRing_.GiveBackNewest(kept_.size());
    kept_.clear();
}

DeepScanner::DeepStep DeepScanner::SettlePending(DeepSearch& search, std::size_t keep)
{
    while (pending_.size() > keep) {
        const DeepStep step = CommitPending(search);
        if (step != DeepStep::Go)
            return step;
    }
    return DeepStep::Go;
}

DeepScanner::DeepStep DeepScanner::SettleReady(DeepSearch& search)
{
    while (!pending_.empty() &&
           pending_.front().Verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const DeepStep step = CommitPending(search);
        if (step != DeepStep::Go)
            return step;
    }
    for (std::size_t k = 0; k < pending_.size(); ++k)
        if (pending_[k].Work->NotAsTaken.load(std::memory_order_relaxed))
            return SettlePending(search, pending_.size() - k - 1);
    return DeepStep::Go;
}

namespace {

// The oldest photo waiting for its verdict, taken from the queue; its bytes go back to the ring
// when it is done with, whatever happens meanwhile.
template <typename Queue>
struct OldestPending {
    OldestPending(Queue& queue, deepscan::PhotoRing& ring) : Photo(std::move(queue.front())), ring_(ring)
    {
        queue.pop_front();
    }
    ~OldestPending() { ring_.GiveBackOldest(); }
    OldestPending(const OldestPending&) = delete;
    OldestPending& operator=(const OldestPending&) = delete;
    typename Queue::value_type Photo;

private:
    deepscan::PhotoRing& ring_;
};

} // namespace

DeepScanner::DeepStep DeepScanner::CommitPending(DeepSearch& search)
{
    OldestPending taken(pending_, pendingRing_);
    PendingPhoto& p = taken.Photo;
    const PhotoJudgement verdict = p.Verdict.get();
    const ReadPhoto photo = p.Work->View();
    const bool asTaken = deepscan::CleanAsTaken(verdict, photo);
    // Not clean as the search took it: what the search did after the photo is given up, but the
    // photos it handed to the workers are kept (the search may come to them again).
    const auto keep = [this] {
        std::move(kept_.begin(), kept_.end(), std::back_inserter(pending_));
        kept_ = std::move(pending_);
        pending_.clear();
    };
    if (!asTaken)
        keep();
    std::int64_t resume = 0;
    const DeepPhotoOutcome outcome =
        SaveDeepPhoto(p.Cluster, photo, photo.Walk.Length, verdict, p.Work->Thumbnail, search, resume);
    if (outcome == DeepPhotoOutcome::WriteFailed) {
        DropPending();
        return DeepStep::WriteFailed;
    }
    if (asTaken && outcome == DeepPhotoOutcome::Saved && resume == p.Resume)
        return DeepStep::Go;
    // The search goes on from the photo as it would have, had the photo been judged in its turn.
    keep();
    const WindowPlace& window = p.Window;
    rewind_.Window = window;
    rewind_.Next = -1;
    rewind_.From = p.Offset + search.ClusterBytes;
    if (outcome == DeepPhotoOutcome::Saved) {
        const std::int64_t after = std::max(resume, p.Cluster + 1);
        if (after < window.First + window.Run)
            rewind_.From = (after - window.Start) * search.ClusterBytes;
        else
            rewind_.Next = after;
    }
    return DeepStep::Rewound;
}

// The search goes on in the window the photo was found in, read again unless it is the one held
// (at most WindowBytes), and from there on as before.
DeepScanner::DeepStep DeepScanner::GoOnAfterRewind(DeepSearch& search, std::int64_t& next)
{
    const DeepRewind rewind = rewind_;
    rewind_ = {};
    if (rewind.Next >= 0) {
        next = rewind.Next;
        return DeepStep::Go;
    }
    const WindowPlace& place = rewind.Window;
    next = place.First + place.Run;
    if ((!search.HasWindow || !(search.Place == place)) && !ReadWindow(place, search))
        return DeepStep::Go; // the card failed there now: the scan goes on after the window
    return SearchWindowFrom(place, rewind.From, search, next);
}

ScanResult DeepScanner::SaveCleanPending(DeepSearch& search)
{
    while (!pending_.empty()) {
        OldestPending taken(pending_, pendingRing_);
        PendingPhoto& p = taken.Photo;
        const PhotoJudgement verdict = p.Verdict.get();
        const ReadPhoto photo = p.Work->View();
        if (!deepscan::CleanAsTaken(verdict, photo)) {
            NoteMapHeader(p.Cluster); // given up with those after it: looked at again next time
            break;
        }
        std::int64_t resume = 0;
        if (SaveDeepPhoto(p.Cluster, photo, photo.Walk.Length, verdict, p.Work->Thumbnail, search, resume) ==
            DeepPhotoOutcome::WriteFailed) {
            DropPending();
            return ScanResult::WriteFailed;
        }
    }
    DropPending();
    return ScanResult::Cancelled;
}

} // namespace vellimar
