// One run of the scans as the window and the companion make it: the mode, the reset of what a run
// counts, the reads of the card that failed during it, and how it ended.
#pragma once

#include "scan/Engine.h"
#include "scan/RunMap.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellimar {

enum class ScanMode {
    Quick,
    Deep,
    // A quick scan, then a deep scan when the quick scan found nothing and was not stopped, if
    // GoOnWithDeepScan says so (no question: it goes on).
    QuickThenDeep,
};

class RecoveryRun {
public:
    RecoveryRun(Volume& volume, ScanState& state, ScanHost& host);

    // Asked before the deep scan of a QuickThenDeep run; false ends the run after the quick scan.
    std::function<bool()> GoOnWithDeepScan;

    // Clears what the last run found and counted (ScanState::ResetForRun) and its outcome.
    void Reset();
    // Runs the scans of `mode`. ScanActive is the caller's: set it before, and the host clears it
    // to stop the run.
    ScanResult Run(ScanMode mode);

    ScanResult Result() const { return result_; }
    // Why a file could not be written, or memory ran out (empty when neither happened).
    const std::string& WriteError() const { return writeError_; }
    // Reads of the card that failed during the runs since the last Reset.
    std::int64_t FailedReads() const { return failedReads_; }
    // The card went away during the runs since the last Reset (no card in the reader, its device
    // gone, or a long run of failed reads): the scans stopped asking it there and ended as at a
    // stop (Cancelled, ScanActive cleared). What was found before stays.
    bool CardGone() const { return cardGone_; }
    // Sectors that read on the last pass, since the last Reset. After a scan that ran to its end,
    // the sectors that failed are asked again (weak sectors read on a later try), each at most
    // ReadFaults::MaxTries times in the run, for at most LastPassBudget; a stop skips the rest.
    // They count good from then on (the map keeps them off its failed sectors); the files saved
    // before are not made whole from them in this run.
    std::int64_t LastPassRead() const { return lastPassRead_; }
    static constexpr std::chrono::seconds LastPassBudget{120};

    // Keeps the map of the card (RunMap.h) in `folder` (MapsFolder() for the window and the
    // companion; empty: no map): it is read before the first scan after a Reset, so that the run
    // goes on where the last run on this card and save folder ended, and written after each scan.
    // `fresh`: the map there is not read; the run starts afresh and its map takes the old one's place.
    void KeepMap(const std::filesystem::path& folder, bool fresh = false)
    {
        mapFolder_ = folder;
        freshMap_ = fresh;
    }
    // What became of the map in the last Run.
    struct MapOutcome {
        MapRead Read = MapRead::None;  // how the map found was read (None: there was none, or fresh)
        std::filesystem::path File;    // the map's file (empty when no map is kept)
        std::int64_t FilesBefore = 0;  // files the runs before saved into this folder
        std::int64_t SearchedBefore = 0; // clusters the deep scans before searched
        // The run before ended early (stopped, the card gone, reads that failed): this one went on
        // from where it ended.
        bool WentOn = false;
        bool Written = false;          // the map was written after the scan
        int WriteErrno = 0;            // ... or why not
    };
    const MapOutcome& Map() const { return mapOutcome_; }

    // RecoveryEngine::SetDeepJudgeThreads, for the runs from now on.
    void SetDeepJudgeThreads(std::size_t threads) { judgeThreads_ = threads; }

private:
    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
    // Made by the first Run: the run may be made and reset before the volume is opened.
    std::optional<RecoveryEngine> engine_;
    std::optional<std::size_t> judgeThreads_;
    ScanResult result_ = ScanResult::Completed;
    std::string writeError_;
    std::int64_t failedReads_ = 0;
    bool cardGone_ = false;
    std::int64_t lastPassRead_ = 0;
    void LastPass();
    // Reads the map before the first scan after a Reset; writes it after a scan.
    void OpenMap();
    // `complete`: the run went to its end, every read good.
    void WriteMap(bool complete);
    std::filesystem::path mapFolder_;
    bool freshMap_ = false;
    bool mapOpen_ = false;
    MapKey mapKey_;
    RunMap map_;
    MapOutcome mapOutcome_;
    std::optional<MapHasher> hasher_; // made with the map
};

} // namespace vellimar
