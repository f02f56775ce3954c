// What one run has learnt about a failing card: which sectors could not be read, how often each was
// asked, which reads failed before they were narrowed, and whether the card is gone. A failing
// card's reader retries every failed request for seconds, so a sector known to fail is not asked
// again, and a card that went away is not asked at all. Sectors are those of the volume's reads
// (Volume::ReadSectors).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace vellimar {

// Sectors [First, First + Count).
struct SectorSpan {
    std::uint64_t First = 0;
    std::uint64_t Count = 0;
    std::uint64_t End() const { return First + Count; }
    bool operator==(const SectorSpan& o) const { return First == o.First && Count == o.Count; }
};

// Why the card counts as gone.
enum class CardGoneCause {
    None,
    NoMedium,  // the reader says it holds no card
    NodeGone,  // the device node went, or its path names another device now
    Failures,  // a long run of failed requests without one good read
};

class ReadFaults {
public:
    // No sector is asked more often than this in a run, the last pass's retries included.
    static constexpr int MaxTries = 3;
    // A run of failed requests this long, or this long in time, without one good read: the card is
    // taken for gone (a reader that lost its card answers every request with an error).
    static constexpr int GoneAfterFailures = 64;
    static constexpr std::chrono::seconds GoneAfterTime{30};
    // The memory is kept in spans of neighbouring bad sectors; past this many, the closest spans
    // are joined (the sectors between them counted bad too), so that a card failing everywhere
    // cannot grow it without bound.
    static constexpr std::size_t MaxSpans = std::size_t{1} << 16;
    // Failed reads not narrowed yet, kept so that a read over one of them fails without a request.
    static constexpr std::size_t MaxFailedRanges = 1024;

    using Clock = std::chrono::steady_clock;

    ReadFaults() = default;
    // A volume is moved with what it learnt (its lock is its own).
    ReadFaults(ReadFaults&& other) noexcept;
    ReadFaults& operator=(ReadFaults&& other) noexcept;

    bool IsBad(std::uint64_t sector) const;
    bool AnyBad(std::uint64_t sector, std::uint64_t count) const;
    // The first bad sector of [sector, sector + count), if any.
    std::optional<std::uint64_t> FirstBad(std::uint64_t sector, std::uint64_t count) const;
    // The first sector at or after `sector` that is not known bad.
    std::uint64_t NextNotBad(std::uint64_t sector) const;
    std::uint64_t BadCount() const;
    // The bad sectors in order, neighbours joined.
    std::vector<SectorSpan> BadSpans() const;
    // How often a bad sector was asked and failed (0 for one not known bad).
    int Tries(std::uint64_t sector) const;

    bool CardGone() const;
    CardGoneCause GoneCause() const;

    // Requests that reached the device in this run, and those of them that failed.
    std::uint64_t Requests() const;
    std::uint64_t FailedRequests() const;

    // Whether [sector, sector + count) holds a failed read not narrowed yet: reading it would fail.
    bool HoldsFailedRange(std::uint64_t sector, std::uint64_t count) const;
    // How many of those failed reads asked `sector`.
    int PriorFailures(std::uint64_t sector) const;

    // The read path's notes. A retry of a sector known bad is expected to fail: it counts towards
    // no card gone.
    void NoteRequest(bool good, bool retry = false);
    void NoteFailedRange(std::uint64_t sector, std::uint64_t count);
    // The failed reads within [sector, sector + count) are narrowed now: forget them (the bad
    // sectors they held are known).
    void ForgetFailedRanges(std::uint64_t sector, std::uint64_t count);
    // Bad sectors where something wanted lies (a table, a folder, a file's bytes), not only free
    // space searched: the last pass asks these again. At most MaxWanted are kept.
    static constexpr std::size_t MaxWanted = 4096;
    void MarkWanted(std::uint64_t sector, std::uint64_t count);
    bool IsWanted(std::uint64_t sector) const;

    // Once the card is gone nothing is marked, and what was marked during the failures that led to
    // it is forgotten: those sectors failed because the card was going, not because they are bad.
    void MarkBad(std::uint64_t sector, std::uint64_t count, int tries);
    // A bad sector that read on a later try (a weak sector): it is good from now on.
    void MarkGood(std::uint64_t sector, std::uint64_t count);
    void SetCardGone(CardGoneCause cause);

    // Forgets everything: a new run.
    void Clear();
    // Forgets the sectors only (they were counted in another geometry); requests and the card's
    // state stay.
    void ForgetSectors();
    // Tests: the clock the time rule reads.
    void SetClock(std::function<Clock::time_point()> clock);

private:
    struct Bad {
        std::uint64_t End = 0;
        int Tries = 0;
    };
    using Map = std::map<std::uint64_t, Bad>; // first sector -> its span

    Map::const_iterator SpanAt(std::uint64_t sector) const;
    void Insert(std::uint64_t first, std::uint64_t end, int tries);
    void Cut(std::uint64_t first, std::uint64_t end);
    void Gone(CardGoneCause cause);
    void JoinOnNeighbours(Map::iterator it);
    void Bound();
    Clock::time_point Now() const;

    mutable std::mutex lock_;
    Map bad_;
    std::uint64_t badCount_ = 0;
    std::deque<SectorSpan> failedRanges_;
    std::uint64_t requests_ = 0;
    std::uint64_t failedRequests_ = 0;
    int failuresInRow_ = 0;
    Clock::time_point firstFailureInRow_{};
    std::vector<SectorSpan> markedInRow_; // marked bad since the last good request (bounded)
    std::set<std::uint64_t> wanted_;
    CardGoneCause gone_ = CardGoneCause::None;
    std::function<Clock::time_point()> clock_;
};

} // namespace vellimar
