#include "scan/Engine.h"

#include "scan/DeepScan.h"
#include "scan/QuickScan.h"
#include "scan/ScanRun.h"
#include "formats/jpeg/Exif.h"

#include <new>

namespace vellimar {

namespace {

// The host as the scans see it: a card that went away ends the scan at its next pump, as a device
// change does in the window (every loop tests ScanActive right after its pump).
class CardWatch final : public ScanHost {
public:
    CardWatch(const Volume& volume, ScanState& state, ScanHost& host) : volume_(volume), state_(state), host_(host) {}
    void PumpEvents() override
    {
        host_.PumpEvents();
        if (volume_.Faults().CardGone())
            state_.ScanActive = false;
    }
    void SetPositionCaption(PositionCaption caption) override { host_.SetPositionCaption(caption); }
    void SetPosition(std::int64_t position) override { host_.SetPosition(position); }
    void SetTotal(std::int64_t total) override { host_.SetTotal(total); }
    void SetFoundCount(std::int64_t found) override { host_.SetFoundCount(found); }
    void StepProgress() override { host_.StepProgress(); }
    void ShowPreview(int slot, const Bitmap& photo) override { host_.ShowPreview(slot, photo); }

private:
    const Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
};

} // namespace

struct RecoveryEngine::Scans {
    Scans(Volume& volume, ScanState& state, ScanHost& host)
        : watch(volume, state, host), run(volume, state, watch), quick(run), deep(run)
    {
    }
    CardWatch watch;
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

void RecoveryEngine::SetMap(RunMap* map) { scans_->run.map = map; }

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
