#include "scan/Engine.h"

namespace vellimar {

void RecoveryEngine::ShowPreview()
{
    // Four thumbnails in turn: the fifth photo replaces the first.
    state_.PreviewSlot = state_.PreviewSlot >= 4 ? 1 : state_.PreviewSlot + 1;
    host_.ShowPreview(state_.PreviewSlot, state_.WorkBitmap);
}

} // namespace vellimar
