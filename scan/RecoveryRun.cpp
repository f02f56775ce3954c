#include "scan/RecoveryRun.h"

namespace vellimar {

RecoveryRun::RecoveryRun(Volume& volume, ScanState& state, ScanHost& host)
    : volume_(volume), state_(state), host_(host) {}

void RecoveryRun::Reset()
{
    state_.ResetForRun();
    result_ = ScanResult::Completed;
    writeError_.clear();
    failedReads_ = 0;
    volume_.Faults().Clear();
    cardGone_ = false;
}

ScanResult RecoveryRun::Run(ScanMode mode)
{
    if (!engine_)
        engine_.emplace(volume_, state_, host_);
    if (judgeThreads_)
        engine_->SetDeepJudgeThreads(*judgeThreads_);
    const std::int64_t failedBefore = volume_.FailedReads;
    result_ = mode == ScanMode::Deep ? engine_->DeepScan() : engine_->QuickScan();
    // A quick scan that ran to its end and found nothing: the deep scan may find what the
    // directories no longer describe.
    if (mode == ScanMode::QuickThenDeep && result_ == ScanResult::Completed && state_.FoundCount == 0 &&
        state_.ScanActive && !volume_.Faults().CardGone() && (!GoOnWithDeepScan || GoOnWithDeepScan()))
        result_ = engine_->DeepScan();
    writeError_ = engine_->WriteError();
    failedReads_ += volume_.FailedReads - failedBefore;
    cardGone_ = cardGone_ || volume_.Faults().CardGone();
    return result_;
}

} // namespace vellimar
