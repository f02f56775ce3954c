// A scan host for tests: records what the engine shows and can act at a chosen pump.
#pragma once

#include "scan/ScanHost.h"
#include "scan/ScanState.h"

#include <functional>
#include <vector>

namespace vellimar::testing {

class Recorder : public ScanHost {
public:
    explicit Recorder(ScanState& state) : state_(state) {}

    // Called at every pump with the pump's number (1 for the first).
    std::function<void(long)> OnPump;
    // Called whenever the found counter is shown.
    std::function<void(std::int64_t)> OnFound;

    long Pumps = 0;
    long PumpsAfterStop = 0; // pumps that came after ScanActive was seen cleared
    std::vector<std::int64_t> Found;
    std::vector<int> PreviewSlots;
    std::int64_t Total = 0;
    std::int64_t Position = -1;
    int Steps = 0;
    PositionCaption Caption = PositionCaption::Cluster;

    void PumpEvents() override
    {
        if (!state_.ScanActive)
            ++PumpsAfterStop;
        ++Pumps;
        if (OnPump)
            OnPump(Pumps);
    }
    void SetPositionCaption(PositionCaption caption) override { Caption = caption; }
    void SetPosition(std::int64_t position) override { Position = position; }
    void SetTotal(std::int64_t total) override { Total = total; }
    void SetFoundCount(std::int64_t found) override
    {
        Found.push_back(found);
        if (OnFound)
            OnFound(found);
    }
    void StepProgress() override { ++Steps; }
    void ShowPreview(int slot, const Bitmap& photo) override
    {
        if (!photo.Empty())
            PreviewSlots.push_back(slot);
    }

private:
    ScanState& state_;
};

} // namespace vellimar::testing
