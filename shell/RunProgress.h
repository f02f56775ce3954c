// What the main window tells of a run besides the engine's own counters: the time a deep scan has
// left, estimated from the positions the engine reports, and the summary at the run's end.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vellimar {

// The time left of a scan going on at the pace it has kept since it began: the positions passed
// since the start over the time they took. Nothing until that pace means something.
class TimeLeftEstimate {
public:
    using Clock = std::chrono::steady_clock;
    // The pace is told only after this long, and after some positions passed.
    static constexpr std::chrono::milliseconds kSettle{2000};

    void Start(Clock::time_point now, std::int64_t position = 0);
    void Stop() { started_ = false; }
    bool Started() const { return started_; }
    // Whole seconds left at `position` of `total`; nothing before the pace is known.
    std::optional<std::int64_t> SecondsLeft(std::int64_t position, std::int64_t total, Clock::time_point now) const;

private:
    Clock::time_point start_{};
    std::int64_t startPosition_ = 0;
    bool started_ = false;
};

// "m:ss", from an hour on "h:mm:ss".
QString DurationText(std::int64_t seconds);

// The counts of a run's end as the summary tells them.
struct RunCounts {
    std::int64_t Found = 0;
    std::int64_t Restored = 0;
    std::int64_t Partial = 0;
    std::int64_t Skipped = 0;
    std::int64_t BadSectors = 0; // sectors that could not be read
    std::int64_t FromOldFolders = 0; // of the restored, named by the old folders of a formatted card
};

} // namespace vellimar
