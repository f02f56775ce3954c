// The deep scan's saved files, synced on a thread of their own while the search goes on to the next
// one. A file is found when it is handed over, so that the found counter keeps step with the search
// whatever the disk does; it is counted restored or partial (with the rename its name took, among
// the run's written files) only once its sync is done, in the order the files were saved, and at
// the latest when the next file is handed over.
#pragma once

#include "output/NewFile.h"
#include "scan/JudgeWorkers.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"
#include "volume/Timestamp.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace vellimar {

class SaveQueue {
public:
    // What a file counts as once it is synced.
    enum class Counts { Restored, Partial, PartialOther };

    // `writeError` receives why a sync failed (the first failure).
    SaveQueue(ScanState& state, ScanHost& host, std::string& writeError);
    // Waits for every sync still running and counts the files it saved. Never throws.
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // Files handed over so far, counted or still syncing: the next one is File_<Saved() + 1>.
    std::int64_t Saved() const { return state_.FoundCount; }

    // Hands over `file`, written whole, to be synced, closed and given `time`, after the file handed
    // over before it is counted. False when a sync failed (the scan then ends); `file` is removed.
    bool Hand(std::unique_ptr<NewFile> file, const std::optional<Timestamp>& time, Counts counts);
    // Counts `file`, already in the save folder with the bytes it would have been given, as a
    // file handed over is counted, in its turn. False when a sync before it failed.
    bool HandExisting(const std::filesystem::path& file, Counts counts);
    // Counts the files whose syncs are done; with `wait`, every one. False when a sync failed.
    bool Settle(bool wait);

private:
    struct Waiting {
        std::filesystem::path File;
        std::optional<RenamedFile> Rename;
        Counts What = Counts::Restored;
        std::future<int> Synced; // errno of a failed sync, or 0
    };
    // Counts the oldest file, waiting for its sync.
    bool TakeOldest();

    ScanState& state_;
    ScanHost& host_;
    std::string& writeError_;
    bool failed_ = false;
    JudgeWorkers syncs_{1};
    std::deque<Waiting> waiting_; // after syncs_: its futures go before the thread ends
};

} // namespace vellimar
