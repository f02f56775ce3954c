#include "scan/Engine.h"

#include "scan/DeepScan.h"
#include "scan/QuickScan.h"
#include "scan/ScanRun.h"
#include "formats/jpeg/Exif.h"

#include <new>

namespace vellimar {

struct RecoveryEngine::Scans {
    Scans(Volume& volume, ScanState& state, ScanHost& host) : run(volume, state, host), quick(run), deep(run) {}
    ScanRun run;
    QuickScanner quick;
    DeepScanner deep;
};

RecoveryEngine::RecoveryEngine(Volume& volume, ScanState& state, ScanHost& host)
    : scans_(std::make_unique<Scans>(volume, state, host))
{
}

RecoveryEngine::~RecoveryEngine() = default;

ScanResult RecoveryEngine::QuickScan() { return scans_->quick.Run(); }

ScanResult RecoveryEngine::DeepScan() { return scans_->deep.Run(); }

void RecoveryEngine::SetDeepJudgeThreads(std::size_t threads) { scans_->deep.SetJudgeThreads(threads); }

const std::string& RecoveryEngine::WriteError() const { return scans_->run.writeError; }

void RecoveryEngine::ShowPreview() { scans_->run.ShowPreview(); }

void ScanRun::ShowPreview(int orientation)
{
    try {
        ApplyOrientation(state.WorkBitmap, orientation);
    } catch (const std::bad_alloc&) {
        // No memory to turn it: the thumbnail shows as stored, and the scan goes on.
    }
    // Four thumbnails in turn: the fifth photo replaces the first.
    state.PreviewSlot = state.PreviewSlot >= 4 ? 1 : state.PreviewSlot + 1;
    host.ShowPreview(state.PreviewSlot, state.WorkBitmap);
}

} // namespace vellimar
