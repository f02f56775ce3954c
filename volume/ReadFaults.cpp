/*
 * Keeps known bad sectors as a sorted map of half-open spans that do not overlap, with badCount_
 * adjusted at every edit so that the total needs no walk. Marks enter through Insert and leave
 * through Cut. Beside this runs a tally of failed requests: enough of them in a row make the card
 * count as gone, which takes back the marks made during that run and stops new ones. Public
 * methods work under lock_, which is not recursive; the private helpers expect it to be held, so
 * code under the lock must call the helpers, not the public queries.
 */
#include "volume/ReadFaults.h"

#include <algorithm>
#include <limits>

namespace vellimar {

namespace {

// Comparing `count` with the room left avoids the sum wrapping round: five below the maximum with
// a count of 10 ends at the maximum, not at 4.
std::uint64_t EndOf(std::uint64_t sector, std::uint64_t count)
{
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return count > max - sector ? max : sector + count;
}

} // namespace

ReadFaults::ReadFaults(ReadFaults&& other) noexcept { *this = std::move(other); }

ReadFaults& ReadFaults::operator=(ReadFaults&& other) noexcept
{
    // Must come before the lock: a move onto itself would lock the same mutex twice.
    if (this == &other)
        return *this;
    // Takes both locks without deadlock, even when another thread moves the other way.
    const std::scoped_lock lock(lock_, other.lock_);
    bad_ = std::move(other.bad_);
    badCount_ = other.badCount_;
    failedRanges_ = std::move(other.failedRanges_);
    requests_ = other.requests_;
    failedRequests_ = other.failedRequests_;
    failuresInRow_ = other.failuresInRow_;
    firstFailureInRow_ = other.firstFailureInRow_;
    markedInRow_ = std::move(other.markedInRow_);
    wanted_ = std::move(other.wanted_);
    gone_ = other.gone_;
    clock_ = std::move(other.clock_);
    return *this;
}

// Spans do not overlap, so the last one starting at or before `sector` is the sole candidate. With
// [10, 20) known, 15 finds it and 20 does not, the end being exclusive.
ReadFaults::Map::const_iterator ReadFaults::SpanAt(std::uint64_t sector) const
{
    // The span that starts at or before `sector`, if it reaches it.
    auto it = bad_.upper_bound(sector);
    if (it == bad_.begin())
        return bad_.end();
    --it;
    return sector < it->second.End ? it : bad_.end();
}

bool ReadFaults::IsBad(std::uint64_t sector) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return SpanAt(sector) != bad_.end();
}

std::optional<std::uint64_t> ReadFaults::FirstBad(std::uint64_t sector, std::uint64_t count) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    if (count == 0)
        return std::nullopt;
    if (SpanAt(sector) != bad_.end())
        return sector;
    // `sector` itself is not bad here, so the next span's start is the first candidate: for [10,
    // 20) and a read of 8 sectors from 5, 10 lies below 13 and is returned.
    const auto next = bad_.upper_bound(sector);
    if (next != bad_.end() && next->first < EndOf(sector, count))
        return next->first;
    return std::nullopt;
}

bool ReadFaults::AnyBad(std::uint64_t sector, std::uint64_t count) const { return FirstBad(sector, count).has_value(); }

// Each step jumps to a span's end, which lies past `sector`, so the loop ends: [5, 8) and [8, 10)
// take 5 to 8, then to 10.
std::uint64_t ReadFaults::NextNotBad(std::uint64_t sector) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    // Touching spans of different tries are kept apart: go on through all of them.
    for (auto it = SpanAt(sector); it != bad_.end(); it = SpanAt(sector))
        sector = it->second.End;
    return sector;
}

std::uint64_t ReadFaults::BadCount() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return badCount_;
}

std::vector<SectorSpan> ReadFaults::BadSpans() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    std::vector<SectorSpan> spans;
    for (const auto& [first, bad] : bad_) {
        // Tries are left out of the result, so touching spans that the map keeps apart for their
        // different counts come out as one.
        if (!spans.empty() && spans.back().End() == first)
            spans.back().Count += bad.End - first;
        else
            spans.push_back({first, bad.End - first});
    }
    return spans;
}

int ReadFaults::Tries(std::uint64_t sector) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    const auto it = SpanAt(sector);
    return it == bad_.end() ? 0 : it->second.Tries;
}

bool ReadFaults::CardGone() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return gone_ != CardGoneCause::None;
}

CardGoneCause ReadFaults::GoneCause() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return gone_;
}

std::uint64_t ReadFaults::Requests() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

std::uint64_t ReadFaults::FailedRequests() const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return failedRequests_;
}

bool ReadFaults::HoldsFailedRange(std::uint64_t sector, std::uint64_t count) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t end = EndOf(sector, count);
    // The failed range must lie wholly inside the one asked. After [100, 108) failed, [96, 112)
    // holds it but [100, 104) does not: a smaller read may miss the sector that failed.
    return std::any_of(failedRanges_.begin(), failedRanges_.end(),
                       [&](const SectorSpan& r) { return r.First >= sector && r.End() <= end; });
}

// The same range noted twice counts twice, since NoteFailedRange does not look for duplicates.
int ReadFaults::PriorFailures(std::uint64_t sector) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(std::count_if(failedRanges_.begin(), failedRanges_.end(), [&](const SectorSpan& r) {
        return r.First <= sector && sector < r.End();
    }));
}

void ReadFaults::NoteRequest(bool good, bool retry)
{
    const std::lock_guard<std::mutex> lock(lock_);
    ++requests_;
    if (good) {
        // A good read shows the card is still there, so the marks made so far in this run become
        // lasting: a later loss of the card no longer takes them back.
        failuresInRow_ = 0;
        markedInRow_.clear();
        return;
    }
    ++failedRequests_;
    // A failed retry is counted above but neither extends nor ends the run of failures.
    if (retry)
        return;
    const Clock::time_point now = Now();
    if (failuresInRow_++ == 0)
        firstFailureInRow_ = now;
    // Either 64 failures, or at least two spread over 30 seconds: failures at 0 and 31 seconds
    // with no good read between are enough. A cause already set is kept.
    if (gone_ == CardGoneCause::None &&
        (failuresInRow_ >= GoneAfterFailures || (failuresInRow_ > 1 && now - firstFailureInRow_ >= GoneAfterTime)))
        Gone(CardGoneCause::Failures);
}

// Cut changes bad_ and badCount_ but not markedInRow_, so the list can be walked while its spans
// are taken out.
void ReadFaults::Gone(CardGoneCause cause)
{
    gone_ = cause;
    for (const SectorSpan& marked : markedInRow_)
        Cut(marked.First, marked.End());
    markedInRow_.clear();
}

void ReadFaults::NoteFailedRange(std::uint64_t sector, std::uint64_t count)
{
    if (count == 0)
        return;
    const std::lock_guard<std::mutex> lock(lock_);
    // The count is shortened at the top of the number range so that End() cannot wrap. Past the
    // limit the oldest range is dropped.
    failedRanges_.push_back({sector, std::min(count, EndOf(sector, count) - sector)});
    if (failedRanges_.size() > MaxFailedRanges)
        failedRanges_.pop_front();
}

void ReadFaults::ForgetFailedRanges(std::uint64_t sector, std::uint64_t count)
{
    const std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t end = EndOf(sector, count);
    // A range only partly inside stays, as its remainder has not been narrowed: forgetting [100,
    // 104) keeps [100, 108).
    failedRanges_.erase(std::remove_if(failedRanges_.begin(), failedRanges_.end(),
                                       [&](const SectorSpan& r) { return r.First >= sector && r.End() <= end; }),
                        failedRanges_.end());
}

void ReadFaults::MarkBad(std::uint64_t sector, std::uint64_t count, int tries)
{
    if (count == 0)
        return;
    const std::lock_guard<std::mutex> lock(lock_);
    if (gone_ != CardGoneCause::None)
        return;
    Insert(sector, EndOf(sector, count), std::clamp(tries, 1, MaxTries));
    // Marks are remembered for taking back only during a run, so a failed request has to be noted
    // before its sectors are marked. Once the list is full, further marks stay even if the card
    // turns out gone.
    if (failuresInRow_ > 0 && markedInRow_.size() < MaxSpans) {
        if (!markedInRow_.empty() && markedInRow_.back().End() == sector)
            markedInRow_.back().Count += count;
        else
            markedInRow_.push_back({sector, count});
    }
    // Needed after each insert, since a mark inside one span can turn it into three.
    Bound();
}

void ReadFaults::MarkWanted(std::uint64_t sector, std::uint64_t count)
{
    const std::lock_guard<std::mutex> lock(lock_);
    // Sectors are taken from the lowest up, and the rest of the range is dropped once the set is
    // full.
    for (std::uint64_t s = sector; s < EndOf(sector, count) && wanted_.size() < MaxWanted; ++s)
        wanted_.insert(s);
}

bool ReadFaults::IsWanted(std::uint64_t sector) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    return wanted_.count(sector) != 0;
}

void ReadFaults::MarkGood(std::uint64_t sector, std::uint64_t count)
{
    if (count == 0)
        return;
    const std::lock_guard<std::mutex> lock(lock_);
    Cut(sector, EndOf(sector, count));
}

void ReadFaults::Cut(std::uint64_t sector, std::uint64_t end)
{
    // [sector, end) out of every span it touches, keeping what lies either side.
    auto it = bad_.upper_bound(sector);
    // The span before may reach into the range, so the walk starts there; if it ends too early,
    // the loop passes over it.
    if (it != bad_.begin())
        --it;
    while (it != bad_.end() && it->first < end) {
        const std::uint64_t first = it->first;
        const Bad span = it->second;
        if (span.End <= sector) {
            ++it;
            continue;
        }
        // The whole span leaves the map and the count, then its outer pieces return with their old
        // tries. Cutting [12, 15) from [10, 20) leaves [10, 12) and [15, 20): 10 sectors less 10,
        // plus 2 and 5, make 7.
        it = bad_.erase(it);
        badCount_ -= span.End - first;
        if (first < sector) {
            bad_[first] = {sector, span.Tries};
            badCount_ += sector - first;
        }
        if (span.End > end) {
            bad_[end] = {span.End, span.Tries};
            badCount_ += span.End - end;
        }
    }
}

// Clears the range as Cut does, then places the new span there. Marking [4, 6) with 2 tries inside
// [0, 10) with 1 gives [0, 4), [4, 6) and [6, 10), and the count stays 10.
void ReadFaults::Insert(std::uint64_t first, std::uint64_t end, int tries)
{
    // What [first, end) overlaps of the known spans takes the new count of tries.
    auto it = bad_.upper_bound(first);
    if (it != bad_.begin())
        --it;
    while (it != bad_.end() && it->first < end) {
        const std::uint64_t from = it->first;
        const Bad span = it->second;
        if (span.End <= first) {
            ++it;
            continue;
        }
        it = bad_.erase(it);
        badCount_ -= span.End - from;
        if (from < first) {
            bad_[from] = {first, span.Tries};
            badCount_ += first - from;
        }
        if (span.End > end) {
            it = bad_.emplace(end, Bad{span.End, span.Tries}).first;
            badCount_ += span.End - end;
            ++it;
        }
    }
    const auto placed = bad_.emplace(first, Bad{end, tries}).first;
    badCount_ += end - first;
    JoinOnNeighbours(placed);
}

// The following span is absorbed first, so that the preceding one then takes over the extended
// end. Only touching spans are joined, so badCount_ does not change. `it` may be erased and must
// not be used afterwards.
void ReadFaults::JoinOnNeighbours(Map::iterator it)
{
    // Neighbours asked as often are one span.
    auto next = std::next(it);
    if (next != bad_.end() && next->first == it->second.End && next->second.Tries == it->second.Tries) {
        it->second.End = next->second.End;
        bad_.erase(next);
    }
    if (it != bad_.begin()) {
        auto prev = std::prev(it);
        if (prev->second.End == it->first && prev->second.Tries == it->second.Tries) {
            prev->second.End = it->second.End;
            bad_.erase(it);
        }
    }
}

void ReadFaults::Bound()
{
    if (bad_.size() <= MaxSpans)
        return;
    // Join across the smallest gaps until half the room is free again.
    std::vector<std::uint64_t> gaps;
    gaps.reserve(bad_.size());
    for (auto it = bad_.begin(), next = std::next(it); next != bad_.end(); ++it, ++next)
        gaps.push_back(next->first - it->second.End);
    // With 65,537 spans this is 65,537 - 32,768 = 32,769 joins, leaving 32,768. Freeing half the
    // room keeps this costly pass from running again at every new mark.
    const std::size_t joins = bad_.size() - MaxSpans / 2;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(joins - 1), gaps.end());
    const std::uint64_t widest = gaps[joins - 1];
    std::size_t joined = 0;
    for (auto it = bad_.begin(); it != bad_.end();) {
        auto next = std::next(it);
        // Several gaps may equal `widest`, so the number of joins is checked as well. After a join
        // `it` stays put, as the longer span may join the next one too.
        if (next != bad_.end() && joined < joins && next->first - it->second.End <= widest) {
            badCount_ += next->first - it->second.End;
            it->second.End = next->second.End;
            // The joined span takes the higher count of tries, so no sector in it appears to have
            // been asked less often than it was.
            it->second.Tries = std::max(it->second.Tries, next->second.Tries);
            bad_.erase(next);
            ++joined;
            continue;
        }
        it = next;
    }
}

void ReadFaults::SetCardGone(CardGoneCause cause)
{
    const std::lock_guard<std::mutex> lock(lock_);
    // The first cause stands, and passing None does not bring the card back; Clear does.
    if (gone_ == CardGoneCause::None && cause != CardGoneCause::None)
        Gone(cause);
}

// firstFailureInRow_ can keep its old value, because the next failure that starts a run sets it
// again. The clock is kept too.
void ReadFaults::Clear()
{
    const std::lock_guard<std::mutex> lock(lock_);
    bad_.clear();
    badCount_ = 0;
    failedRanges_.clear();
    requests_ = 0;
    failedRequests_ = 0;
    failuresInRow_ = 0;
    markedInRow_.clear();
    wanted_.clear();
    gone_ = CardGoneCause::None;
}

void ReadFaults::ForgetSectors()
{
    const std::lock_guard<std::mutex> lock(lock_);
    bad_.clear();
    badCount_ = 0;
    failedRanges_.clear();
    // These spans use the old numbering; if they stayed, a later Gone would cut unrelated sectors
    // out of the new map.
    markedInRow_.clear();
    wanted_.clear();
}

void ReadFaults::SetClock(std::function<Clock::time_point()> clock)
{
    const std::lock_guard<std::mutex> lock(lock_);
    clock_ = std::move(clock);
}

// Called with lock_ held, so a clock set through SetClock must not call back into this object. An
// empty function selects the steady clock.
ReadFaults::Clock::time_point ReadFaults::Now() const { return clock_ ? clock_() : Clock::now(); }

} // namespace vellimar
