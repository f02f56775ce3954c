// The one seam between the recovery engine and whoever shows its progress: the main window,
// the command-line companion, or a test recorder. The engine never touches a widget.
#pragma once

#include "formats/Bitmap.h"

#include <cstdint>

namespace vellimar {

enum class PositionCaption { Folder, Cluster };

class ScanHost {
public:
    virtual ~ScanHost() = default;

    // Lets pending user-interface events run (painting, Stop, device changes). A handler that
    // runs here may clear ScanState::ScanActive; the engine tests it right after every pump.
    virtual void PumpEvents() = 0;

    virtual void SetPositionCaption(PositionCaption caption) = 0; // "Folder" / "Cluster"
    virtual void SetPosition(std::int64_t position) = 0;           // directory index or cluster
    virtual void SetTotal(std::int64_t total) = 0;                 // directories or clusters
    virtual void SetFoundCount(std::int64_t found) = 0;
    virtual void StepProgress() = 0;                               // one step, wrapping past 100

    // Shows the decoded photo in thumbnail `slot` (1 to 4).
    virtual void ShowPreview(int slot, const Bitmap& photo) = 0;
};

} // namespace vellimar
