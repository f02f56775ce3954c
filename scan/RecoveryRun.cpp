#include "scan/RecoveryRun.h"

#include "scan/FormattedCard.h"

#include <algorithm>
#include <cerrno>

namespace vellimar {

RecoveryRun::RecoveryRun(Volume& volume, ScanState& state, ScanHost& host)
    : volume_(volume), state_(state), host_(host) {}

void RecoveryRun::Reset()
{
    state_.ResetForRun();
    result_ = ScanResult::Completed;
    writeError_.clear();
    failedReads_ = 0;
    lastPassRead_ = 0;
    cardGone_ = false;
    mapOpen_ = false;
}

void RecoveryRun::OpenMap()
{
    if (mapOpen_ || mapFolder_.empty())
        return;
    mapOpen_ = true;
    mapOutcome_ = {};
    mapKey_ = MapKeyOf(volume_, state_.OutputFolder);
    mapOutcome_.File = MapFile(mapFolder_, mapKey_);
    map_ = RunMap{};
    if (!freshMap_)
        mapOutcome_.Read = LoadMap(mapOutcome_.File, mapKey_, map_);
    mapOutcome_.FilesBefore = static_cast<std::int64_t>(map_.Files.size());
    if (!hasher_)
        hasher_.emplace();
    map_.Hasher = &*hasher_;
    map_.HashFolder = std::filesystem::u8path(mapKey_.Folder);
    // A run before went through the whole card: this one searches it again (and saves nothing twice).
    mapOutcome_.WentOn = mapOutcome_.Read == MapRead::Loaded && !map_.Complete;
    if (map_.Complete)
        map_.Searched.Clear();
    // A file a run before saved that is no longer in the save folder as it was (moved away,
    // deleted, changed) is found again only by searching again where it lay: what was searched is
    // searched again then (the files still there are still not saved twice).
    for (const MappedFile& f : map_.Files) {
        std::filesystem::path there;
        if (map_.Searched.Count() > 0 && !RunMap::InFolder(f, state_.OutputFolder, there)) {
            map_.Searched.Clear();
            break;
        }
    }
    mapOutcome_.SearchedBefore = map_.Searched.Count();
    // The sectors that failed before are asked again, once: a weak one may read on this insertion
    // (the map keeps them, for the user and for what the deep scan searched).
    engine_->SetMap(&map_);
}

void RecoveryRun::WriteMap(bool complete)
{
    if (!mapOpen_)
        return;
    map_.Complete = complete;
    const std::int64_t last = std::max<std::int64_t>(volume_.LastClusterOnMedium(), 2);
    // Sectors that failed while the card was going away are not bad: the next insertion asks them.
    if (!volume_.Faults().CardGone()) {
        for (const SectorSpan& bad : volume_.Faults().BadSpans())
            map_.Failed.Add(static_cast<std::int64_t>(bad.First), static_cast<std::int64_t>(bad.End()) - 1);
    }
    mapOutcome_.Written = SaveMap(mapOutcome_.File, mapKey_, map_, last);
    mapOutcome_.WriteErrno = mapOutcome_.Written ? 0 : errno;
}

void RecoveryRun::LastPass()
{
    // The sectors that failed are asked again, last, so that the good ones were read first; the
    // progress shows how many, and a stop skips what is left of it.
    if (volume_.Faults().BadCount() == 0)
        return;
    bool shown = false;
    lastPassRead_ += static_cast<std::int64_t>(volume_.RetryBadSectors(
        [this, &shown](std::uint64_t asked, std::uint64_t total) {
            if (!shown) {
                host_.SetTotal(static_cast<std::int64_t>(total));
                shown = true;
            }
            host_.SetPosition(static_cast<std::int64_t>(asked));
            host_.PumpEvents();
            return state_.ScanActive;
        },
        LastPassBudget));
}

ScanResult RecoveryRun::Run(ScanMode mode)
{
    if (!engine_)
        engine_.emplace(volume_, state_, host_);
    if (judgeThreads_)
        engine_->SetDeepJudgeThreads(*judgeThreads_);
    const std::int64_t failedBefore = volume_.FailedReads;
    // Told before the scans: a quick scan that finds nothing on it offers the deep scan saying why.
    state_.FormattedCard = formatted::LooksFormatted(volume_);

    OpenMap();
    result_ = mode == ScanMode::Deep ? engine_->DeepScan() : engine_->QuickScan();
    // A quick scan that ran to its end and found nothing: the deep scan may find what the
    // directories no longer describe.
    if (mode == ScanMode::QuickThenDeep && result_ == ScanResult::Completed && state_.FoundCount == 0 &&
        state_.ScanActive && !volume_.Faults().CardGone() && (!GoOnWithDeepScan || GoOnWithDeepScan())) {
        WriteMap(false);
        result_ = engine_->DeepScan();
    }
    if (result_ == ScanResult::Completed && state_.ScanActive && !volume_.Faults().CardGone())
        LastPass();
    WriteMap(result_ == ScanResult::Completed && !volume_.Faults().CardGone() && volume_.FailedReads == failedBefore);
    writeError_ = engine_->WriteError();
    failedReads_ += volume_.FailedReads - failedBefore;
    cardGone_ = cardGone_ || volume_.Faults().CardGone();
    return result_;
}

} // namespace vellimar
